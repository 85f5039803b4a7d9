// The MariaDB adapter against the real server of the local engine
// distribution, installed the way the application installs it.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engines/mariadb/adapter.h"
#include "engines/process.h"
#include "paths/paths.h"
#include "support/engine_sandbox.h"
#include "support/real_engine.h"
#include "support/temp_dir.h"

namespace velmora::mariadb {
namespace {

namespace fs = std::filesystem;

// The mariadb client from the system packages, over TCP, ignoring every
// system option file.
engines::ToolRun Sql(std::int64_t port, const std::string& sql) {
  engines::SpawnOptions options;
  options.path = "/usr/bin/mariadb";
  options.args = {"--no-defaults",
                  "--protocol=tcp",
                  "-h",
                  "127.0.0.1",
                  "-P",
                  std::to_string(port),
                  "-u",
                  "root",
                  "-N",
                  "-B",
                  "-e",
                  sql};
  return engines::CombinedOutput(options);
}

class MariadbReal : public ::testing::Test, protected testing::RealEngine {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "MariaDB refuses to run as root";
    ASSERT_TRUE(Install("mariadb", "dev # [client]"));
    // A data folder whose name the option-file reader would cut unquoted.
    inst_.data_dir = fs::path(inst_.data_dir).parent_path().string() + "/da#ta dir";
  }
  engines::ServerProcess StartAndWait() { return Launch(adapter_, "mariadb.log"); }

  Adapter adapter_;
};

TEST_F(MariadbReal, DataSurvivesARestartAndStopLeavesNothing) {
  auto init = adapter_.Initialize(inst_);
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_TRUE(fs::is_directory(inst_.data_dir + "/mysql"));

  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  auto one = Sql(inst_.port, "SELECT 1");
  ASSERT_TRUE(one.Ok()) << one.output;
  EXPECT_EQ(one.output, "1\n");
  EXPECT_EQ(Sql(inst_.port, "SELECT @@datadir").output, inst_.data_dir + "/\n");
  // Its temporary tables stay in the instance's folder, out of the shared /tmp.
  EXPECT_EQ(Sql(inst_.port, "SELECT @@tmpdir").output, inst_.run_dir + "/tmp\n");
  auto made = Sql(inst_.port,
                  "CREATE DATABASE app; CREATE TABLE app.kept (v TEXT);"
                  "INSERT INTO app.kept VALUES ('across restarts')");
  ASSERT_TRUE(made.Ok()) << made.output;

  ASSERT_TRUE(adapter_.Stop(inst_));
  auto status = proc->WaitFor(std::chrono::seconds(15));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_FALSE(adapter_.IsRunning(inst_));

  auto again = StartAndWait();
  ASSERT_TRUE(again);
  EXPECT_EQ(Sql(inst_.port, "SELECT v FROM app.kept").output, "across restarts\n");

  ASSERT_TRUE(adapter_.Stop(inst_));
  ASSERT_TRUE(again->WaitFor(std::chrono::seconds(15)));
  EXPECT_TRUE(testing::GroupMembers(again->Pid()).empty());
  EXPECT_TRUE(adapter_.ValidatePort(inst_.port)) << "the port is still held";
  EXPECT_TRUE(testing::NoProcessesLeftUnder(paths::EnginesRoot(), std::chrono::seconds(5)));
  // Stopping a stopped server: the admin tool cannot connect, which is fine.
  EXPECT_TRUE(adapter_.Stop(inst_));
}

// A name long enough for the option reader to cut its comment line into
// 4094-byte pieces, with a group and two directives placed where pieces begin.
std::string InjectingName(const std::string& log_file) {
  auto piece = [](std::string text) {
    text.resize(4094, ' ');
    return text;
  };
  std::string name(4094 - std::string_view("# Instance: ").size(), 'x');
  return name + piece("[mariadbd]") + piece("general-log=1") +
         piece("general-log-file=" + log_file) + "end";
}

// Such a name, stored by an older version or written into the store by hand,
// neither reaches my.cnf nor starts a server that logs every statement to a
// file of the name's choosing.
TEST_F(MariadbReal, ALongNameCannotTurnOnLoggingToAFileOutside) {
  testing::TempDir outside;
  const std::string log_file = outside.Sub("every-statement.log");
  inst_.name = InjectingName(log_file);
  const std::string refused =
      fmt::format("my.cnf cannot be written: line 2 is {} bytes long (at most 1000)",
                  std::string_view("# Instance: ").size() + inst_.name.size());
  auto init = adapter_.Initialize(inst_);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Text(), refused);
  auto proc = adapter_.Start(inst_);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Text(), "auto-initialize mariadb: " + refused);
  EXPECT_FALSE(fs::exists(inst_.config_dir + "/my.cnf"));
  EXPECT_FALSE(fs::exists(log_file));
}

// Without the admin tool the server is asked by SIGTERM and shuts down
// cleanly, not killed.
TEST_F(MariadbReal, ShutdownBySignalWhenTheEngineIsGone) {
  auto proc = StartAndWait();
  ASSERT_TRUE(proc);
  fs::rename(paths::EnginePath("mariadb", inst_.version), paths::EnginesRoot() + "/moved");
  ASSERT_TRUE(adapter_.Stop(inst_));
  auto status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->Success()) << (*status)->Text();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::GroupMembers(proc->Pid()).empty(); },
                                 std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velmora::mariadb
