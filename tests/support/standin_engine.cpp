#include "support/standin_engine.h"

#include "paths/paths.h"
#include "support/free_port.h"

namespace velmora::testing {

// Members start in the header's declaration order, so tmp_ exists before record_ takes a path in
// it.
StandInEngine::StandInEngine(const std::string& engine, const std::string& version)
    : record_(tmp_.Sub("calls.txt")),
      record_env_("FAKE_MYSQL_RECORD", record_),
      engine_(paths::EnginePath(engine, version)),
      port_(FreePort()),
      inst_(box_.MakeInstance(engine, version, "dev", port_)) {}

std::vector<ToolCall> StandInEngine::Calls() const { return ReadToolCalls(record_); }

std::vector<ToolCall> StandInEngine::CallsOf(const std::string& tool) const {
  std::vector<ToolCall> out;
  for (auto& c : Calls()) {
    if (c.tool == tool) out.push_back(c);
  }
  return out;
}

}  // namespace velmora::testing
