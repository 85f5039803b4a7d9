/*
 * Holds the process-wide raw product version as a string behind a mutex. It starts as
 * kDefaultVersion, and the product version, user agent and distribution headers are derived from
 * it. A static initializer runs LoadFromDisk on the working directory while the program loads.
 * ApplyEmbedded can later overwrite the version with the project file linked into the executable
 * between two symbols. Set is the only writer, and every reader goes through Version, which copies
 * the text under the lock.
 */
#include "version/version.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"

// The embedded bytes lie from the first symbol up to the second; their difference is the length.
// No terminating zero is assumed.
extern "C" const unsigned char velmora_project_json[];
extern "C" const unsigned char velmora_project_json_end[];

namespace velmora::version {
namespace {

// Written only during start-up; the lock keeps tests that set it honest.
std::mutex& Mutex() {
  // The mutex and the string are function-local statics, so they are built on first use. That lets
  // the start-up initializer below call Set during static initialization without depending on the
  // order of globals.
  static std::mutex m;
  return m;
}

std::string& Raw() {
  static std::string raw(kDefaultVersion);
  return raw;
}

bool ReadFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that cannot be opened, or a read error, gives false. An empty file gives true with
  // empty text, which then yields no version and is skipped.
  return !in.bad();
}

// The disk step runs when the program starts, like any package set-up, so the
// version is settled before the entry reads it.
[[maybe_unused]] const bool kLoadedAtStart = [] {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // When the working directory cannot be found, "." is searched instead.
  LoadFromDisk(ec ? std::filesystem::path(".") : cwd);
  return true;
}();

}  // namespace

std::string Version() {
  std::lock_guard lock(Mutex());
  return Raw();
}

void Set(std::string version) {
  std::lock_guard lock(Mutex());
  Raw() = std::move(version);
}

std::string ProductVersion() {
  std::string v = Version();
  if (v.starts_with('v')) v.erase(0, 1);
  if (v.starts_with('V')) v.erase(0, 1);
  // Everything from the first "-" is cut, build part included: "1.0.0-rc.1+b" gives "1.0.0", while
  // "1.0.0+b" has no dash and keeps "+b".
  if (auto dash = v.find('-'); dash != std::string::npos) v.resize(dash);
  return v;
}

std::string UserAgent() { return fmt::format("VelMora/{}", ProductVersion()); }

// The value is a preprocessor definition supplied by the build.
std::string WebOrigin() { return VELMORA_WEB_ORIGIN; }

std::vector<std::pair<std::string, std::string>> DistributionHeaders() {
  return {
      {"User-Agent", UserAgent()}, {"X-VelMora-Client", "desktop-app"}, {"Origin", WebOrigin()}};
}

std::string ProductVersionFromProjectFile(std::string_view json_text) {
  // The file may come from the working folder: a hostile one is malformed.
  if (!CheckJsonDepth(json_text)) return {};
  // With exceptions off, malformed text parses to a discarded value, which fails the is_object
  // test. Bad JSON therefore ends as an empty result rather than a throw.
  auto doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto info = doc.find("info");
  if (info == doc.end() || !info->is_object()) return {};
  auto v = info->find("productVersion");
  if (v == info->end() || !v->is_string()) return {};
  // A present but empty "productVersion" comes back empty, the same as a missing one, so callers
  // do not apply it.
  return v->get<std::string>();
}

void LoadFromDisk(const std::filesystem::path& dir) {
  // Searched from the directory itself outward, up to two levels. The paths are not normalised, so
  // a symbolic-link parent is followed as the system resolves "..".
  const std::filesystem::path candidates[] = {dir / kProjectFileName, dir / ".." / kProjectFileName,
                                              dir / ".." / ".." / kProjectFileName};
  for (const auto& path : candidates) {
    std::string text;
    if (!ReadFile(path, text)) continue;
    std::string v = ProductVersionFromProjectFile(text);
    if (v.empty()) continue;
    // The first readable file with a non-empty version wins; later candidates are never read.
    Set(std::move(v));
    return;
  }
}

std::string_view EmbeddedProjectFile() {
  return {reinterpret_cast<const char*>(velmora_project_json),
          static_cast<std::size_t>(velmora_project_json_end - velmora_project_json)};
}

void ApplyProjectFile(std::string_view json_text) {
  std::string v = ProductVersionFromProjectFile(json_text);
  // An empty version leaves whatever is already set, so a broken embedded copy keeps the disk or
  // default value.
  if (!v.empty()) Set(std::move(v));
}

void ApplyEmbedded() { ApplyProjectFile(EmbeddedProjectFile()); }

}  // namespace velmora::version
