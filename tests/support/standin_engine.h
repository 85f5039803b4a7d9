#pragma once

// The common ground of adapter tests against stand-in engine tools (see
// tool_calls.h): a sandbox for the data root, the record file the stand-ins
// append their calls to, and one instance record on a free port.
//
//   class MysqlAdapter : public ::testing::Test, protected testing::StandInEngine {
//    protected:
//     MysqlAdapter() : StandInEngine("mysql", "8.0.36") {}
//   };
//   testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"mysqld"});
//   EXPECT_EQ(CallsOf("mysqld").size(), 1u);

#include <string>
#include <vector>

#include "domain/instance.h"
#include "support/engine_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tool_calls.h"

namespace velmora::testing {

class StandInEngine {
 protected:
  StandInEngine(const std::string& engine, const std::string& version);

  // Every call recorded so far, in order; those of one tool.
  std::vector<ToolCall> Calls() const;
  std::vector<ToolCall> CallsOf(const std::string& tool) const;

  EngineSandbox box_;
  TempDir tmp_;
  std::string record_;  // where the stand-ins record their calls
  ScopedEnv record_env_;
  std::string engine_;  // the engine version's install folder
  int port_ = 0;
  domain::Instance inst_;  // named "dev", on port_
};

}  // namespace velmora::testing
