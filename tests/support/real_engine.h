#pragma once

// The common ground of adapter tests against the real servers of the local
// engine distribution: a sandbox, the engine installed into it the way the
// application installs it (see engine_install.h), and one instance record.
//
//   class RedisReal : public ::testing::Test, protected testing::RealEngine {
//    protected:
//     void SetUp() override { ASSERT_TRUE(Install("redis", "real redis")); }
//     engines::ServerProcess StartAndWait() { return Launch(adapter_, "redis.log"); }
//     redis::Adapter adapter_;
//   };

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "domain/instance.h"
#include "engines/engine_runner.h"
#include "support/engine_sandbox.h"

namespace velmora::testing {

class RealEngine {
 protected:
  // Installs the engine's archive (`format` as for InstallEngine) and makes
  // inst_, named `name`, for the installed version on a free port.
  ::testing::AssertionResult Install(std::string_view engine, const std::string& name,
                                     std::string_view format = "");
  // Checks that inst_'s port is free, starts it with `runner`, stores the
  // server's pid in inst_ and waits until it answers (see StartServer); a
  // failure shows the server's log `log_name` from inst_'s log folder.
  engines::ServerProcess Launch(const engines::EngineRunner& runner, const std::string& log_name);

  EngineSandbox box_;
  std::string version_;  // the installed version
  domain::Instance inst_;
};

}  // namespace velmora::testing
