#pragma once

// The tail of an instance's log files as one text.

#include <cstdint>
#include <map>
#include <string>

namespace velmora::manager {

inline constexpr const char* kNoLogs = "No logs recorded yet.";

// Every file in `log_dir` whose name ends in ".log" (any letter case), in
// name order, joined (each given a final newline when it lacks one), then cut
// to the last `lines` pieces of its newline split; `lines` <= 0 keeps all.
// A folder that cannot be read, or no log with content, gives kNoLogs.
std::string TailLogs(const std::string& log_dir, int lines);

// The size of each log file in a log folder at one moment, by file name, so
// that what one run of a server wrote can be told from what earlier runs left.
using LogMarks = std::map<std::string, std::uintmax_t>;
LogMarks MarkLogs(const std::string& log_dir);

// The last `lines` lines (at most) that the log files of `log_dir` gained
// after `marks` was taken, files in name order; a file that is new or has
// shrunk since counts whole. Empty when nothing was written.
std::string LogsSince(const std::string& log_dir, const LogMarks& marks, int lines);

}  // namespace velmora::manager
