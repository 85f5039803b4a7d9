#pragma once

// The tail of an instance's log files as one text.

#include <string>

namespace velmora::manager {

inline constexpr const char* kNoLogs = "No logs recorded yet.";

// Every file in `log_dir` whose name ends in ".log" (any letter case), in
// name order, joined (each given a final newline when it lacks one), then cut
// to the last `lines` pieces of its newline split; `lines` <= 0 keeps all.
// A folder that cannot be read, or no log with content, gives kNoLogs.
std::string TailLogs(const std::string& log_dir, int lines);

}  // namespace velmora::manager
