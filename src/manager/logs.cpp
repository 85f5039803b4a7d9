#include "manager/logs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace velmora::manager {
namespace {

bool HasLogSuffix(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.ends_with(".log");
}

}  // namespace

std::string TailLogs(const std::string& log_dir, int lines) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return kNoLogs;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });

  std::string text;
  for (const auto& entry : entries) {
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) continue;
    if (!HasLogSuffix(entry.path().filename().string())) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || content.empty()) continue;
    text += content;
    if (content.back() != '\n') text += '\n';
  }
  if (text.empty()) return kNoLogs;

  // Splitting at every newline of a text that ends with one leaves an empty
  // last piece, which counts towards `lines`: the tail of N pieces is the
  // last N-1 lines, each with its newline.
  if (lines <= 0) return text;
  size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (pieces <= static_cast<size_t>(lines)) return text;
  size_t drop = pieces - static_cast<size_t>(lines);
  size_t pos = 0;
  for (size_t i = 0; i < drop; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos);
}

}  // namespace velmora::manager
