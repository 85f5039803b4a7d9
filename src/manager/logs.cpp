#include "manager/logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/small_file.h"

namespace velmora::manager {
namespace {

namespace fs = std::filesystem;

// How much of a log is read at a time, from its end backwards.
constexpr std::size_t kChunk = 64 * 1024;

bool HasLogSuffix(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.ends_with(".log");
}

// True when a symbolic link lies in the place of the folder `dir`.
bool IsLink(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The log files of `log_dir` in name order; nullopt when it cannot be read,
// or is a link to a folder elsewhere.
std::optional<std::vector<fs::path>> LogFiles(const std::string& log_dir) {
  if (IsLink(log_dir)) return std::nullopt;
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

// A log file open for reading, with its size when it was opened: what the
// server appends meanwhile is left for the next call.
class LogFile {
 public:
  // nullopt when the file cannot be opened or is not a regular file of the
  // log folder's own (a FIFO or device there would block the read or never
  // end it; a link would show whatever file it names).
  static std::optional<LogFile> Open(const fs::path& path) {
    auto file = OpenOwnFile(path.string(), OwnFileUse::kRead);
    if (!file) return std::nullopt;
    return LogFile(std::move(*file));
  }

  std::uint64_t Size() const { return file_.size; }

  // Exactly `length` bytes at `offset`; false when they cannot all be read
  // (a read error, or a file cut shorter since it was opened).
  bool ReadAt(std::uint64_t offset, std::size_t length, std::string& out) const {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(file_.fd.Get(), out.data() + done, length - done,
                          static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  explicit LogFile(OwnFile file) : file_(std::move(file)) {}
  OwnFile file_;
};

enum class Scan { kUnreadable, kWhole, kCut };

// Reads `file` from its end back to `from`, as it stands in the joined text
// (a newline added when it lacks a final one), counting its newlines against
// `wanted`. Once `wanted` of them are found the part after the last one
// counted is `part` and the result kCut; a file with fewer gives all of it
// (kWhole) with `wanted` lessened by what it had.
Scan ScanBackwards(const LogFile& file, std::uint64_t from, std::size_t& wanted,
                   std::string& part) {
  const std::uint64_t size = file.Size();
  std::vector<std::string> chunks;  // the latest first
  auto join = [&](std::string_view head) {
    part.assign(head);
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) part += *it;
  };
  std::uint64_t end = size;
  bool added_newline = false;
  std::string chunk;
  while (end > from) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - from));
    if (!file.ReadAt(end - length, length, chunk)) return Scan::kUnreadable;
    if (end == size && chunk.back() != '\n') {
      added_newline = true;
      if (--wanted == 0) {
        part.clear();
        return Scan::kCut;
      }
    }
    for (std::size_t pos = chunk.size(); pos > 0;) {
      const void* hit = ::memrchr(chunk.data(), '\n', pos);
      if (hit == nullptr) break;
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
      if (--wanted == 0) {
        join(std::string_view(chunk).substr(pos + 1));
        if (added_newline) part += '\n';
        return Scan::kCut;
      }
    }
    end -= length;
    chunks.push_back(std::move(chunk));
    chunk = std::string();
  }
  join("");
  if (added_newline) part += '\n';
  return Scan::kWhole;
}

// The last `pieces` pieces (at least 1) of the newline split of the files'
// joined contents, each file from its `marks` offset on (0 when unmarked or
// when it has shrunk below the mark) and given a final newline when it lacks
// one; files with nothing to give are left out. nullopt when none gave
// anything. Only as much of the files is read as the pieces need, from
// their ends, and never more than kLogReadLimit bytes: a tail that would be
// longer starts at the first line that begins within them.
std::optional<std::string> TailOfFiles(const std::vector<fs::path>& files, const LogMarks& marks,
                                       std::size_t pieces) {
  // The last `pieces` pieces of a text that ends with a newline are what
  // follows its pieces-th newline counted from the end; a text with fewer
  // newlines is kept whole.
  std::size_t wanted = pieces;
  std::uint64_t budget = kLogReadLimit;
  bool mid_line = false;           // the read stopped inside a line
  std::vector<std::string> parts;  // the last file's first
  for (auto it = files.rbegin(); it != files.rend() && budget > 0; ++it) {
    auto file = LogFile::Open(*it);
    if (!file) continue;
    const std::uint64_t size = file->Size();
    std::uint64_t from = 0;
    auto mark = marks.find(it->filename().string());
    if (mark != marks.end() && mark->second <= size) from = mark->second;
    if (from >= size) continue;
    const std::uint64_t start = size - std::min(size - from, budget);
    std::size_t left = wanted;
    std::string part;
    Scan scan = ScanBackwards(*file, start, left, part);
    if (scan == Scan::kUnreadable) continue;
    budget -= size - start;
    wanted = left;
    parts.push_back(std::move(part));
    if (scan == Scan::kCut) break;
    if (start > from) {
      std::string before;
      mid_line = !file->ReadAt(start - 1, 1, before) || before[0] != '\n';
      break;
    }
  }
  if (parts.empty()) return std::nullopt;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::string text;
  text.reserve(total);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) text += *it;
  if (mid_line) {
    // The broken first line goes, unless it is all there is: a line longer
    // than the whole bound shows its end.
    const auto nl = text.find('\n');
    if (nl != std::string::npos && nl + 1 < text.size()) text.erase(0, nl + 1);
  }
  return text;
}

}  // namespace

Result<std::string> TailLogs(const std::string& log_dir, int lines) {
  if (IsLink(log_dir)) {
    if (Status own = CheckOwnFolder("log folder", log_dir); !own) return Fail(own.error());
  }
  auto files = LogFiles(log_dir);
  if (!files) return std::string(kNoLogs);
  // Splitting at every newline of a text that ends with one leaves an empty
  // last piece, which counts towards `lines`: the tail of N pieces is the
  // last N-1 lines, each with its newline.
  auto text = TailOfFiles(*files, {}, static_cast<std::size_t>(lines <= 0 ? kAllLogLines : lines));
  return text ? *text : std::string(kNoLogs);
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
  return TailOfFiles(*files, marks, static_cast<std::size_t>(lines) + 1).value_or("");
}

}  // namespace velmora::manager
