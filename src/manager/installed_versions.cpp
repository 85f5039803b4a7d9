/*
 * Lists the engine versions already unpacked under the engines folder, newest first. A folder
 * named after the engine, a dash and a version counts only when that version text passes the
 * manifest's safety check and the runner finds a binary for it; folders ending in ".extracting"
 * are skipped. The order comes from a comparison that reads runs of digits as whole numbers and
 * everything else byte by byte.
 */
#include "manager/installed_versions.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "manifest/manifest.h"
#include "paths/paths.h"

namespace velmora::manager {
namespace {

// True when version `a` sorts before `b` newest first: runs of digits compare
// as numbers ("10.11" after "9.6"), everything else as text.
bool NewerVersion(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = a.find_first_not_of("0123456789", i);
      std::size_t ej = b.find_first_not_of("0123456789", j);
      std::string_view na = a.substr(i, ei == std::string_view::npos ? a.npos : ei - i);
      std::string_view nb = b.substr(j, ej == std::string_view::npos ? b.npos : ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // With leading zeros gone, a longer digit run is the larger number ("10" beats "9"); runs of
      // equal length then compare as text, which matches their numeric order.
      if (na.size() != nb.size()) return na.size() > nb.size();
      if (na != nb) return na > nb;
      i = ei == std::string_view::npos ? a.size() : ei;
      j = ej == std::string_view::npos ? b.size() : ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] > b[j];
    ++i;
    ++j;
  }
  // When every compared part is equal, the one with more left over sorts first: "1.2.1" comes
  // before "1.2".
  return a.size() - i > b.size() - j;
}

}  // namespace

std::vector<std::string> InstalledVersions(const domain::EngineType& engine,
                                           const engines::EngineRunner& runner) {
  std::vector<std::string> found;
  const std::string prefix = engine + "-";
  std::error_code ec;
  // An engines folder that cannot be read sets ec and gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(paths::EnginesRoot(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with(".extracting")) continue;
    std::string version = name.substr(prefix.size());
    if (manifest::IsSafeVersionText(version) && runner.EngineBinPath(version)) {
      found.push_back(std::move(version));
    }
  }
  std::ranges::sort(found,
                    [](const std::string& a, const std::string& b) { return NewerVersion(a, b); });
  return found;
}

}  // namespace velmora::manager
