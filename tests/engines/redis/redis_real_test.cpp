// The Redis adapter against the real server of the local engine
// distribution, installed the way the application installs it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "engines/progress.h"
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

// A password the user set turns redis-cli's SHUTDOWN away ("NOAUTH", and
// redis-cli still exits 0): the server is asked at once by SIGTERM, saves
// every key and exits, instead of being waited on while it idles. The next
// start rewrites the configuration, and the password set by hand is gone.
TEST_F(RedisReal, AStopThatRedisCliCannotDeliverIsSentBySignal) {
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  for (const char* key : {"one", "two", "three"}) {
    ASSERT_EQ(Cli(inst_.port, {"SET", key, std::string(key) + "-value"}).output, "OK\n");
  }
  ASSERT_EQ(Cli(inst_.port, {"CONFIG", "SET", "requirepass", "secret"}).output, "OK\n");
  ASSERT_EQ(Cli(inst_.port, {"SHUTDOWN", "SAVE"}).output.find("NOAUTH"), 0u)
      << "the password turns the client away";

  const auto begin = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [&] { return adapter_.Stop(inst_); });
  if (stop.wait_for(engines::kStallLimit * 4) != std::future_status::ready) {
    ADD_FAILURE() << "the stop is still waiting on a server that was told nothing";
    ::kill(static_cast<pid_t>(proc->Pid()), SIGKILL);
  }
  Status stopped = stop.get();
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_LT(took, engines::kStallLimit);
  auto status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->Success()) << (*status)->Text();
  EXPECT_TRUE(fs::exists(inst_.data_dir + "/dump.rdb"));

  auto again = StartAndWait();
  ASSERT_TRUE(again);
  for (const char* key : {"one", "two", "three"}) {
    EXPECT_EQ(Cli(inst_.port, {"GET", key}).output, std::string(key) + "-value\n");
  }
  ASSERT_TRUE(adapter_.Stop(inst_));
}

// A server asked by signal that cannot write its snapshot refuses to exit,
// as it refuses SHUTDOWN: the stop says so at once and leaves it running
// with its data; once it can write again, a stop ends it with every key.
TEST_F(RedisReal, ASignalledServerThatCannotSaveRefusesAndKeepsItsData) {
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  ASSERT_EQ(Cli(inst_.port, {"SET", "kept", "yes"}).output, "OK\n");
  ASSERT_EQ(Cli(inst_.port, {"CONFIG", "SET", "requirepass", "secret"}).output, "OK\n");
  fs::permissions(inst_.data_dir, fs::perms(0555));
  struct Writable {
    std::string dir;
    ~Writable() { fs::permissions(dir, fs::perms(0755)); }
  } writable{inst_.data_dir};

  auto stop = std::async(std::launch::async, [&] { return adapter_.Stop(inst_); });
  if (stop.wait_for(engines::kStallLimit * 2) != std::future_status::ready) {
    ADD_FAILURE() << "the stop waits on a server that refused it";
    fs::permissions(inst_.data_dir, fs::perms(0755));
  }
  Status refused = stop.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(engines::kStopRefused)) << refused.error().Text();
  EXPECT_TRUE(refused.error().Text().starts_with(
      "redis kept running because it could not save its data: "))
      << refused.error().Text();
  auto still = proc->WaitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the server ended";

  fs::permissions(inst_.data_dir, fs::perms(0755));
  Status stopped = adapter_.Stop(inst_);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  auto status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());
  auto again = StartAndWait();
  ASSERT_TRUE(again);
  EXPECT_EQ(Cli(inst_.port, {"GET", "kept"}).output, "yes\n");
  ASSERT_TRUE(adapter_.Stop(inst_));
}

// On SIGTERM a Redis of ours saves as on SHUTDOWN SAVE, even once the user
// has removed every save point.
TEST_F(RedisReal, SigtermSavesEvenWithoutSavePoints) {
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  ASSERT_EQ(Cli(inst_.port, {"SET", "kept", "yes"}).output, "OK\n");
  ASSERT_EQ(Cli(inst_.port, {"CONFIG", "SET", "save", ""}).output, "OK\n");
  ASSERT_EQ(::kill(static_cast<pid_t>(proc->Pid()), SIGTERM), 0);
  auto status = proc->WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->Success()) << (*status)->Text();

  auto again = StartAndWait();
  ASSERT_TRUE(again);
  EXPECT_EQ(Cli(inst_.port, {"GET", "kept"}).output, "yes\n");
  ASSERT_TRUE(adapter_.Stop(inst_));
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
