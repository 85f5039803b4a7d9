#include "engines/mysql/adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "support/engine_sandbox.h"
#include "support/scoped_env.h"
#include "support/standin_engine.h"
#include "support/temp_dir.h"

namespace velmora::mysql {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

static_assert(std::is_base_of_v<engines::EngineRunner, Adapter>);

constexpr const char* kVersion = "8.0.36";

domain::Instance FixedInstance() {
  domain::Instance inst;
  inst.name = "dev";
  inst.engine = "mysql";
  inst.version = kVersion;
  inst.port = 3307;
  inst.data_dir = "/r/instances/i/data";
  inst.config_dir = "/r/instances/i/config";
  inst.log_dir = "/r/instances/i/logs";
  inst.run_dir = "/r/instances/i/run";
  return inst;
}

// Unlike the other fields, basedir_line brings its own newline, so passing "" removes the line
// entirely instead of leaving it blank.
std::string Golden(const std::string& basedir_line) {
  return "# Velmora managed my.cnf\n"
         "# Instance: dev\n"
         "\n"
         "[mysqld]\n"
         "# Network\n"
         "bind-address = 127.0.0.1\n"
         "port = 3307\n"
         "\n"
         "# Paths\n" +
         basedir_line +
         "datadir = /r/instances/i/data\n"
         "pid-file = /r/instances/i/run/mysqld.pid\n"
         "socket = /tmp/mysql-3307.sock\n"
         "\n"
         "# Logging\n"
         "general_log = 0\n"
         "log-error = /r/instances/i/logs/mysql.log\n"
         "\n"
         "# Performance tuning for local dev\n"
         "innodb_buffer_pool_size = 64M\n"
         "max_connections = 50\n"
         "innodb_flush_log_at_trx_commit = 1\n"
         "\n"
         "# Encoding\n"
         "character-set-server = utf8mb4\n"
         "collation-server = utf8mb4_unicode_ci\n"
         "\n"
         "[client]\n"
         "port = 3307\n";
}

TEST(MysqlConfig, GoldenWithAndWithoutBasedir) {
  auto with = RenderConfig(FixedInstance(), "/r/engines/mysql-8.0.36");
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, Golden("basedir = /r/engines/mysql-8.0.36\n"));
  auto without = RenderConfig(FixedInstance(), "");
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, Golden(""));
  // Counting the lines of Golden("") gives 28: three header lines, then the [mysqld] sections with
  // their blank separators, and finally [client] and its port; a basedir would make it 29.
  EXPECT_EQ(std::count(without->begin(), without->end(), '\n'), 28);
}

TEST(MysqlConfig, HostileValuesCannotAddDirectives) {
  // What the real option-file reader makes of the file is the proof.
  if (access("/usr/bin/my_print_defaults", X_OK) != 0) GTEST_SKIP() << "no my_print_defaults";
  testing::TempDir dir;
  auto inst = FixedInstance();
  // The name mixes a comment sign, a group header, both quotes and a backslash.
  inst.name = "x # [client] ' \" \\";
  inst.data_dir = dir.Sub("d#ata 'q' \"dq\" back\\slash ");
  // A log folder starting with '#' makes the log-error value contain "/#logs/mysql.log", which
  // must not be read as a comment.
  inst.log_dir = dir.Sub("#logs");
  auto text = RenderConfig(inst, dir.Sub("base#dir"));
  ASSERT_TRUE(text) << text.error().Text();
  std::string file = dir.Sub("my.cnf");
  std::ofstream(file) << *text;
  engines::SpawnOptions options;
  options.path = "/usr/bin/my_print_defaults";
  options.args = {"--defaults-file=" + file, "mysqld"};
  auto run = engines::CombinedOutput(options);
  ASSERT_TRUE(run.Ok()) << run.output;
  EXPECT_EQ(run.output,
            "--bind-address=127.0.0.1\n"
            "--port=3307\n"
            "--basedir=" +
                dir.Sub("base#dir") + "\n" + "--datadir=" + inst.data_dir + "\n" +
                "--pid-file=/r/instances/i/run/mysqld.pid\n"
                "--socket=/tmp/mysql-3307.sock\n"
                "--general_log=0\n"
                "--log-error=" +
                dir.Sub("#logs") + "/mysql.log\n" +
                "--innodb_buffer_pool_size=64M\n"
                "--max_connections=50\n"
                "--innodb_flush_log_at_trx_commit=1\n"
                "--character-set-server=utf8mb4\n"
                "--collation-server=utf8mb4_unicode_ci\n");
}

TEST(MysqlConfig, LineBreakInThePathIsRefusedAndNoFileIsWritten) {
  testing::EngineSandbox box;
  Adapter adapter;
  auto inst = box.MakeInstance("mysql", kVersion, "fine", 3307);
  // A carriage return counts as a line break, so the appended init-file directive is refused.
  inst.data_dir += "\rinit-file=/tmp/x";
  auto ok = adapter.WriteConfig(inst);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            "data folder path cannot be written to my.cnf: it contains a line break or NUL "
            "character");
  // The check runs before writing, so no partial my.cnf is left behind.
  EXPECT_FALSE(fs::exists(inst.config_dir + "/my.cnf"));
}

class MysqlAdapter : public ::testing::Test, protected testing::StandInEngine {
 protected:
  MysqlAdapter() : StandInEngine("mysql", kVersion) {}

  // Puts both fake tools under engine_/bin, the layout that EngineBinPath checks first.
  void InstallEngine() {
    testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"mysqld", "mysqladmin"});
  }

  Adapter adapter_;
};

TEST_F(MysqlAdapter, WriteConfigNamesTheEngineBaseFolderOnlyWhenInstalled) {
  // Before the engine is installed, no basedir line is written; WriteConfig also creates the
  // config, log and run folders.
  ASSERT_TRUE(adapter_.WriteConfig(inst_));
  std::string without = ReadFile(inst_.config_dir + "/my.cnf");
  EXPECT_EQ(without, *RenderConfig(inst_, ""));
  EXPECT_EQ(without.find("basedir"), std::string::npos);
  for (const auto* dir : {&inst_.config_dir, &inst_.log_dir, &inst_.run_dir}) {
    EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
  }

  InstallEngine();
  ASSERT_TRUE(adapter_.WriteConfig(inst_));
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), *RenderConfig(inst_, engine_));
  EXPECT_NE(ReadFile(inst_.config_dir + "/my.cnf").find("basedir = " + engine_ + "\ndatadir = "),
            std::string::npos);
  // my.cnf is written with mode 0644.
  EXPECT_EQ(fs::status(inst_.config_dir + "/my.cnf").permissions() & fs::perms::all,
            fs::perms(0644));
}

// Probing order, traced: only the deeper folder gives mysql-8.0.36-linux/bin, with that folder as
// the base; a mysqld in the root then takes precedence; and engine_/bin, once present, takes
// precedence over both.
TEST_F(MysqlAdapter, EngineBinPathProbingOrder) {
  // One folder deeper, found through the listing; its own folder is the base.
  testing::InstallTool(FAKE_TOOL, engine_ + "/mysql-8.0.36-linux/bin", {"mysqld"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/mysql-8.0.36-linux/bin");
  ASSERT_TRUE(adapter_.WriteConfig(inst_));
  EXPECT_NE(
      ReadFile(inst_.config_dir + "/my.cnf").find("basedir = " + engine_ + "/mysql-8.0.36-linux\n"),
      std::string::npos);
  testing::InstallTool(FAKE_TOOL, engine_, {"mysqld"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_);
  ASSERT_TRUE(adapter_.WriteConfig(inst_));
  EXPECT_NE(ReadFile(inst_.config_dir + "/my.cnf").find("basedir = " + engine_ + "\n"),
            std::string::npos);
  InstallEngine();
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/bin");
}

TEST_F(MysqlAdapter, InitializeClearsTheDataFolderAndRunsMysqldExactly) {
  InstallEngine();
  fs::create_directories(inst_.data_dir + "/stale");
  std::ofstream(inst_.data_dir + "/leftover") << "x";
  testing::ScopedEnv user("USER", "alice");
  ASSERT_TRUE(adapter_.Initialize(inst_));

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "mysqld");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"--defaults-file=" + inst_.config_dir + "/my.cnf",
                                      "--tmpdir=" + inst_.run_dir + "/tmp", "--initialize-insecure",
                                      "--datadir=" + inst_.data_dir + ".init", "--user=alice"}));
  EXPECT_EQ(calls[0].env["MYSQL_HOME"], inst_.config_dir);
  // The server must see an empty .init folder, even though the stale and leftover entries sit in
  // the data folder.
  EXPECT_EQ(calls[0].datadir_entries, 0) << "the server did not start from an empty folder";
  // The folder made beside the data folder has replaced it.
  EXPECT_TRUE(fs::is_directory(inst_.data_dir + "/mysql"));
  EXPECT_FALSE(fs::exists(inst_.data_dir + "/leftover"));
  EXPECT_FALSE(fs::exists(inst_.data_dir + ".init"));
  // The new data folder gets mode 0750, and my.cnf is rewritten with the engine base folder.
  EXPECT_EQ(fs::status(inst_.data_dir).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), *RenderConfig(inst_, engine_));
}

TEST_F(MysqlAdapter, InitializeUserFallsBackToUsernameThenRoot) {
  InstallEngine();
  {
    // An empty USER is treated like an unset one, so USERNAME supplies "bob".
    testing::ScopedEnv user("USER", ""), name("USERNAME", "bob");
    ASSERT_TRUE(adapter_.Initialize(inst_));
  }
  // Each Initialize call gets its own instance from the sandbox.
  auto second = box_.MakeInstance("mysql", kVersion, "two", port_);
  {
    testing::ScopedEnv user("USER", std::nullopt), name("USERNAME", std::nullopt);
    ASSERT_TRUE(adapter_.Initialize(second));
  }
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.back(), "--user=bob");
  // With both variables unset the value is root; --user is always the last argument in these
  // calls.
  EXPECT_EQ(calls[1].args.back(), "--user=root");
}

}  // namespace
}  // namespace velmora::mysql
