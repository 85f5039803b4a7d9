#include "manager/logs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace velmora::manager {
namespace {

namespace fs = std::filesystem;

bool HasLogSuffix(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.ends_with(".log");
}

// The log files of `log_dir` in name order; nullopt when it cannot be read.
std::optional<std::vector<fs::path>> LogFiles(const std::string& log_dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return std::nullopt;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  std::vector<fs::path> files;
  for (const auto& entry : entries) {
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) continue;
    if (!HasLogSuffix(entry.path().filename().string())) continue;
    files.push_back(entry.path());
  }
  return files;
}

// The files' contents from their `marks` offsets on (0 when unmarked),
// joined, each given a final newline when it lacks one.
std::string JoinLogs(const std::vector<fs::path>& files, const LogMarks& marks) {
  std::string text;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    auto mark = marks.find(file.filename().string());
    if (mark != marks.end() && mark->second <= content.size()) content.erase(0, mark->second);
    if (content.empty()) continue;
    text += content;
    if (content.back() != '\n') text += '\n';
  }
  return text;
}

// The last `pieces` pieces of the newline split of `text`.
std::string LastPieces(const std::string& text, int pieces_wanted) {
  if (pieces_wanted <= 0) return text;
  size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (pieces <= static_cast<size_t>(pieces_wanted)) return text;
  size_t drop = pieces - static_cast<size_t>(pieces_wanted);
  size_t pos = 0;
  for (size_t i = 0; i < drop; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos);
}

}  // namespace

std::string TailLogs(const std::string& log_dir, int lines) {
  auto files = LogFiles(log_dir);
  if (!files) return kNoLogs;
  std::string text = JoinLogs(*files, {});
  if (text.empty()) return kNoLogs;
  // Splitting at every newline of a text that ends with one leaves an empty
  // last piece, which counts towards `lines`: the tail of N pieces is the
  // last N-1 lines, each with its newline.
  return LastPieces(text, lines);
}

LogMarks MarkLogs(const std::string& log_dir) {
  LogMarks marks;
  for (const fs::path& file : LogFiles(log_dir).value_or(std::vector<fs::path>{})) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (!ec) marks[file.filename().string()] = size;
  }
  return marks;
}

std::string LogsSince(const std::string& log_dir, const LogMarks& marks, int lines) {
  auto files = LogFiles(log_dir);
  if (!files || lines <= 0) return "";
  // The joined text ends with a newline: its last `lines` lines are its last
  // `lines` + 1 pieces.
  return LastPieces(JoinLogs(*files, marks), lines + 1);
}

}  // namespace velmora::manager
