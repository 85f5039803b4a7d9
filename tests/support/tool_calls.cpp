#include "support/tool_calls.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora::testing {

// Each line holds a key, a space and a value. "call" starts a fresh record, the lines after it
// fill that record in, and "end" appends it. A record with no "end" line is dropped, and unknown
// keys are ignored. A missing file leaves the stream failed, so no line is read and the result is
// empty.
std::vector<ToolCall> ReadToolCalls(const std::string& path) {
  std::vector<ToolCall> calls;
  std::ifstream in(path);
  std::string line;
  ToolCall cur;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    std::string key = line.substr(0, space);
    // A line with no space yields its whole text as the key and an empty value.
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "call") {
      cur = ToolCall{};
      cur.tool = rest;
    } else if (key == "arg") {
      cur.args.push_back(rest);
    } else if (key == "env") {
      auto eq = rest.find('=');
      // The split is at the first '=', so "env A=b=c" records A as "b=c"; an entry without '=' is
      // skipped.
      if (eq != std::string::npos) cur.env[rest.substr(0, eq)] = rest.substr(eq + 1);
    } else if (key == "cwd") {
      cur.cwd = rest;
    } else if (key == "stdin") {
      cur.stdin_summary = rest;
    } else if (key == "datadir-entries") {
      cur.datadir_entries = std::stol(rest);
    } else if (key == "end") {
      calls.push_back(cur);
    }
  }
  return calls;
}

void InstallTool(const std::string& program, const std::string& dir,
                 const std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  // Missing parents are made first, so copy_file always has a folder to write into.
  fs::create_directories(dir);
  for (const auto& name : names) {
    fs::path target = fs::path(dir) / name;
    // A file with the same name is replaced; these overloads throw filesystem_error on failure.
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0755));
  }
}

}  // namespace velmora::testing
