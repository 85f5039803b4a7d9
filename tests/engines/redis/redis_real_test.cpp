// The Redis adapter against the real server of the local engine
// distribution, installed the way the application installs it.

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "engines/redis/adapter.h"
#include "paths/paths.h"
#include "support/engine_install.h"
#include "support/engine_sandbox.h"
#include "support/real_engine.h"

namespace velmora::redis {
namespace {

namespace fs = std::filesystem;

// redis-cli from the system packages, aimed at the instance.
engines::ToolRun Cli(std::int64_t port, std::vector<std::string> args) {
  engines::SpawnOptions options;
  options.path = "/usr/bin/redis-cli";
  options.args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return engines::CombinedOutput(options);
}

class RedisReal : public ::testing::Test, protected testing::RealEngine {
 protected:
  void SetUp() override { ASSERT_TRUE(Install("redis", "real redis")); }
  engines::ServerProcess StartAndWait() { return Launch(adapter_, "redis.log"); }

  Adapter adapter_;
};

TEST_F(RedisReal, DataSurvivesARestartAndStopLeavesNothing) {
  ASSERT_TRUE(adapter_.Initialize(inst_));
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  EXPECT_EQ(fs::canonical("/proc/" + std::to_string(proc->Pid()) + "/cwd"),
            fs::canonical(inst_.data_dir));

  auto ping = Cli(inst_.port, {"PING"});
  ASSERT_TRUE(ping.Ok()) << ping.output;
  EXPECT_EQ(ping.output, "PONG\n");
  ASSERT_EQ(Cli(inst_.port, {"SET", "greeting", "hello"}).output, "OK\n");
  EXPECT_FALSE(fs::exists(inst_.data_dir + "/dump.rdb"));  // no snapshot taken yet

  // The stop itself writes the snapshot that the next start reads.
  ASSERT_TRUE(adapter_.Stop(inst_));
  EXPECT_TRUE(fs::exists(inst_.data_dir + "/dump.rdb"));
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  auto status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());

  auto again = StartAndWait();
  ASSERT_TRUE(again);
  EXPECT_EQ(Cli(inst_.port, {"GET", "greeting"}).output, "hello\n");

  ASSERT_TRUE(adapter_.Stop(inst_));
  ASSERT_TRUE(again->WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(adapter_.ValidatePort(inst_.port)) << "the port is still held";
  EXPECT_TRUE(testing::GroupMembers(again->Pid()).empty());
  EXPECT_TRUE(testing::NoProcessesLeftUnder(paths::EnginesRoot(), std::chrono::seconds(5)));
}

TEST_F(RedisReal, StopAsksTheStoredServerToEndWhenTheEngineIsGone) {
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  // The engine folder moves away: no redis-cli to ask, so the stored pid is
  // asked by SIGTERM, on which Redis saves and exits. The executable still
  // lies under the engines root.
  fs::rename(paths::EnginePath("redis", version_), paths::EnginesRoot() + "/moved");
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(adapter_.Stop(inst_));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  auto status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->Success()) << (*status)->Text();
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  EXPECT_TRUE(testing::GroupMembers(proc->Pid()).empty());
}

TEST_F(RedisReal, HostileNameStaysAComment) {
  // This one runs from the zip archive of the same version.
  fs::remove_all(paths::EnginePath("redis", version_));
  ASSERT_TRUE(testing::InstallEngine("redis", "zip"));
  inst_.name = "x # bind 0.0.0.0 \" requirepass secret";
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  EXPECT_EQ(Cli(inst_.port, {"PING"}).output, "PONG\n") << "no password was set";
  EXPECT_EQ(Cli(inst_.port, {"CONFIG", "GET", "bind"}).output, "bind\n127.0.0.1\n");
  ASSERT_TRUE(adapter_.Stop(inst_));
}

}  // namespace
}  // namespace velmora::redis
