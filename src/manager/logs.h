#pragma once

// The tail of an instance's log files as one text.

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace velmora::manager {

inline constexpr const char* kNoLogs = "No logs recorded yet.";

// A count of lines of 0 or less asks for every line: it gets this many
// pieces, which is all of any log of ordinary size.
inline constexpr int kAllLogLines = 10000;

// The most bytes of logs one call reads, from their ends: a tail that would
// be longer starts at the first line that begins within them.
inline constexpr std::uint64_t kLogReadLimit = 4 << 20;

// Every regular file (not a link) in `log_dir` whose name ends in ".log"
// (any letter case), in name order, joined (each given a final newline when
// it lacks one), then cut to the last `lines` pieces of its newline split
// (kAllLogLines for `lines` <= 0), within kLogReadLimit. A folder that
// cannot be read, or no log with content, gives kNoLogs. A symbolic link in
// the folder's place is not read through (it would show another folder's
// logs): an error names it, "log folder PATH: a symbolic link, not a
// folder".
Result<std::string> TailLogs(const std::string& log_dir, int lines);

// The size of each log file in a log folder at one moment, by file name, so
// that what one run of a server wrote can be told from what earlier runs left.
using LogMarks = std::map<std::string, std::uintmax_t>;
LogMarks MarkLogs(const std::string& log_dir);

// The last `lines` lines (at most) that the log files of `log_dir` gained
// after `marks` was taken, files in name order; a file that is new or has
// shrunk since counts whole. Empty when nothing was written, and when the
// folder is a symbolic link (MarkLogs then marks nothing).
std::string LogsSince(const std::string& log_dir, const LogMarks& marks, int lines);

}  // namespace velmora::manager
