#pragma once

// Reading the call records that stand-in engine tools append to a file (see
// tests/engines/mysql/standin), and placing such stand-ins into an engine
// folder.

#include <map>
#include <string>
#include <vector>

#include "support/files.h"

namespace velmora::testing {

struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // recorded variables; absent when unset
  std::string cwd;
  std::string stdin_summary;  // "<bytes> <first line>" for a bootstrap
  long datadir_entries = -1;  // for an initialisation
};

// Every call recorded in `path`, in order; none when the file is missing.
std::vector<ToolCall> ReadToolCalls(const std::string& path);

// Copies `program` into `dir` under each of `names` (copies, not links, so
// the processes count as running from the engine folder), mode 0755.
void InstallTool(const std::string& program, const std::string& dir,
                 const std::vector<std::string>& names);

}  // namespace velmora::testing
