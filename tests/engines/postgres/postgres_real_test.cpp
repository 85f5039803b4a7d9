// The PostgreSQL adapter against the real server of the local engine
// distribution, installed the way the application installs it.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "engines/postgres/adapter.h"
#include "engines/postgres/wire.h"
#include "engines/process.h"
#include "paths/paths.h"
#include "support/engine_sandbox.h"
#include "support/files.h"
#include "support/real_engine.h"

namespace velmora::postgres {
namespace {

namespace fs = std::filesystem;

// psql from the system packages, aimed at the instance.
engines::ToolRun Psql(std::int64_t port, const std::string& user, const std::string& sql) {
  engines::SpawnOptions options;
  options.path = "/usr/bin/psql";
  options.args = {
      "-h", "127.0.0.1", "-p", std::to_string(port), "-U", user, "-d", "postgres", "-X", "-A",
      "-t", "-c",        sql};
  return engines::CombinedOutput(options);
}

class PostgresReal : public ::testing::Test, protected testing::RealEngine {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    ASSERT_TRUE(Install("postgresql", "it's \"dev\" # 1"));
    // A data folder whose name needs quoting inside postgresql.conf.
    inst_.data_dir = fs::path(inst_.data_dir).parent_path().string() + "/da'ta\\dir";
  }
  engines::ServerProcess StartAndWait() { return Launch(adapter_, "server.log"); }

  Adapter adapter_;
};

TEST_F(PostgresReal, DataSurvivesARestartAndStopLeavesNothing) {
  ASSERT_TRUE(adapter_.Initialize(inst_));
  EXPECT_TRUE(fs::exists(inst_.data_dir + "/PG_VERSION"));
  EXPECT_EQ(testing::ReadFile(inst_.config_dir + "/postgresql.conf"), *RenderConfig(inst_));

  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  auto one = Psql(inst_.port, "postgres", "SELECT 1");
  ASSERT_TRUE(one.Ok()) << one.output;
  EXPECT_EQ(one.output, "1\n");
  EXPECT_EQ(Psql(inst_.port, "postgres", "SHOW data_directory").output, inst_.data_dir + "\n");
  // The role task adds the superuser dev after the start.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return Psql(inst_.port, "dev", "SELECT current_user").output == "dev\n"; },
      std::chrono::seconds(10)));
  auto made = Psql(inst_.port, "postgres",
                   "CREATE TABLE kept (v text); INSERT INTO kept VALUES ('across restarts')");
  ASSERT_TRUE(made.Ok()) << made.output;

  ASSERT_TRUE(adapter_.Stop(inst_));
  auto status = proc->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_FALSE(adapter_.IsRunning(inst_));

  auto again = StartAndWait();
  ASSERT_TRUE(again);
  EXPECT_EQ(Psql(inst_.port, "postgres", "SELECT v FROM kept").output, "across restarts\n");

  ASSERT_TRUE(adapter_.Stop(inst_));
  ASSERT_TRUE(again->WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::GroupMembers(again->Pid()).empty(); },
                                 std::chrono::seconds(5)));
  EXPECT_TRUE(adapter_.ValidatePort(inst_.port)) << "the port is still held";
  EXPECT_TRUE(testing::NoProcessesLeftUnder(paths::EnginesRoot(), std::chrono::seconds(5)));
  // A second stop finds no server and says so.
  EXPECT_TRUE(adapter_.Stop(inst_));
}

// A stop that comes as soon as the server answers, as the app's own stop
// right after its start would, meets the role set-up at work: the set-up
// ends quietly, and the server logs no connection of it cut or turned away.
TEST_F(PostgresReal, AStopRightAfterTheStartLogsNoFatalLine) {
  ASSERT_TRUE(adapter_.Initialize(inst_));
  const std::string log = inst_.log_dir + "/server.log";
  for (int round = 0; round < 8; ++round) {
    auto proc = adapter_.Start(inst_);
    ASSERT_TRUE(proc) << proc.error().Text();
    box_.Track((*proc)->Pid());
    inst_.pid = (*proc)->Pid();
    // Alternately at the first sign of readiness and once a client gets in.
    ASSERT_TRUE(testing::WaitServerReady(
        **proc,
        [&] {
          return round % 2 == 0 ? PidFileState(inst_.data_dir) == "ready"
                                : adapter_.IsRunning(inst_);
        },
        testing::kServerReadyLimit, log));
    ASSERT_TRUE(adapter_.Stop(inst_));
    auto status = (*proc)->WaitFor(std::chrono::seconds(15));
    ASSERT_TRUE(status && status->has_value());
  }
  // The set-up still makes its roles on a start left alone.
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return Psql(inst_.port, "postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'dev'")
                   .output == "1\n";
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(adapter_.Stop(inst_));
  ASSERT_TRUE(proc->WaitFor(std::chrono::seconds(15)));

  std::istringstream lines(testing::ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("FATAL"), std::string::npos) << line;
  }
}

TEST_F(PostgresReal, ShutdownBySignalTakesEveryBackend) {
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  ASSERT_TRUE(Psql(inst_.port, "postgres", "SELECT 1").Ok());
  // Hold a backend open, so there is one to outlive the server if it could.
  engines::SpawnOptions idle;
  idle.path = "/usr/bin/psql";
  idle.args = {"-h",       "127.0.0.1", "-p", std::to_string(inst_.port), "-U",
               "postgres", "-X",        "-c", "SELECT pg_sleep(60)"};
  idle.output = engines::OutputMode::kDiscard;
  auto client = engines::Process::Spawn(idle);
  ASSERT_TRUE(client);
  box_.Track(client->Pid());
  std::string root = paths::EnginesRoot();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ProcessesUnder(root).size() >= 5; },
                                 std::chrono::seconds(5)));
  // Without pg_ctl the stored pid is asked for the fast shutdown, as pg_ctl
  // asks it, which ends every session and worker before the server exits.
  fs::rename(paths::EnginePath("postgresql", inst_.version), paths::EnginesRoot() + "/moved");
  ASSERT_TRUE(adapter_.Stop(inst_));
  auto status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->Success()) << (*status)->Text();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessesUnder(root).empty(); },
                                 std::chrono::seconds(2)))
      << "a backend survived the shutdown";
}

}  // namespace
}  // namespace velmora::postgres
