#include "engines/mysql/adapter.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "paths/paths.h"
#include "ports/tcp.h"
#include "support/engine_sandbox.h"
#include "support/free_port.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tool_calls.h"

namespace velmora::mysql {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ReadToolCalls;

static_assert(std::is_base_of_v<manager::EngineRunner, Adapter>);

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
  EXPECT_EQ(std::count(without->begin(), without->end(), '\n'), 28);
}

TEST(MysqlConfig, HostileValuesCannotAddDirectives) {
  // What the real option-file reader makes of the file is the proof.
  if (access("/usr/bin/my_print_defaults", X_OK) != 0) GTEST_SKIP() << "no my_print_defaults";
  testing::TempDir dir;
  auto inst = FixedInstance();
  inst.name = "x # [client] ' \" \\";
  inst.data_dir = dir.Sub("d#ata 'q' \"dq\" back\\slash ");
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

TEST(MysqlConfig, LineBreaksAreRefusedAndNoFileIsWritten) {
  testing::EngineSandbox box;
  Adapter adapter;
  auto inst = box.MakeInstance("mysql", kVersion, "ok\n[mysqld]\nskip-grant-tables", 3307);
  auto ok = adapter.WriteConfig(inst);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            "instance name cannot be written to my.cnf: it contains a line break or NUL character");
  EXPECT_FALSE(fs::exists(inst.config_dir + "/my.cnf"));

  inst.name = "fine";
  inst.data_dir += "\rinit-file=/tmp/x";
  ok = adapter.WriteConfig(inst);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            "data folder path cannot be written to my.cnf: it contains a line break or NUL "
            "character");
  EXPECT_FALSE(fs::exists(inst.config_dir + "/my.cnf"));
}

class MysqlAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = tmp_.Sub("calls.txt");
    record_env_ = std::make_unique<testing::ScopedEnv>("FAKE_MYSQL_RECORD", record_);
    engine_ = paths::EnginePath("mysql", kVersion);
    port_ = testing::FreePort();
    inst_ = box_.MakeInstance("mysql", kVersion, "dev", port_);
  }

  void InstallEngine() {
    testing::InstallTool(FAKE_MYSQL, engine_ + "/bin", {"mysqld", "mysqladmin"});
  }

  // Starts the stand-in server and waits until it listens.
  manager::ServerProcess StartServer(const domain::Instance& inst) {
    auto proc = adapter_.Start(inst);
    if (!proc) {
      ADD_FAILURE() << proc.error().Text();
      return nullptr;
    }
    box_.Track((*proc)->Pid());
    EXPECT_TRUE(
        testing::WaitUntil([&] { return adapter_.IsRunning(inst); }, std::chrono::seconds(5)));
    return *proc;
  }

  testing::EngineSandbox box_;
  testing::TempDir tmp_;
  std::string record_;
  std::unique_ptr<testing::ScopedEnv> record_env_;
  std::string engine_;
  int port_ = 0;
  domain::Instance inst_;
  Adapter adapter_;
};

TEST_F(MysqlAdapter, WriteConfigNamesTheEngineBaseFolderOnlyWhenInstalled) {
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
  EXPECT_EQ(fs::status(inst_.config_dir + "/my.cnf").permissions() & fs::perms::all,
            fs::perms(0644));
}

TEST_F(MysqlAdapter, EngineBinPathProbesAndNamesTheMissingFolder) {
  auto missing = adapter_.EngineBinPath(kVersion);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            fmt::format("mysql {} binaries not found at {}", kVersion, engine_));
  // One folder deeper, found through the listing; its own folder is the base.
  testing::InstallTool(FAKE_MYSQL, engine_ + "/mysql-8.0.36-linux/bin", {"mysqld"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/mysql-8.0.36-linux/bin");
  ASSERT_TRUE(adapter_.WriteConfig(inst_));
  EXPECT_NE(
      ReadFile(inst_.config_dir + "/my.cnf").find("basedir = " + engine_ + "/mysql-8.0.36-linux\n"),
      std::string::npos);
  testing::InstallTool(FAKE_MYSQL, engine_, {"mysqld"});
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

  auto calls = ReadToolCalls(record_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "mysqld");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"--defaults-file=" + inst_.config_dir + "/my.cnf",
                                      "--initialize-insecure", "--user=alice"}));
  EXPECT_EQ(calls[0].env["MYSQL_HOME"], inst_.config_dir);
  EXPECT_EQ(calls[0].datadir_entries, 0) << "the data folder was not emptied first";
  EXPECT_TRUE(fs::is_directory(inst_.data_dir + "/mysql"));
  EXPECT_EQ(fs::status(inst_.data_dir).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), *RenderConfig(inst_, engine_));

  // Initialised: nothing runs, nothing is rewritten.
  std::ofstream(inst_.config_dir + "/my.cnf") << "hand edit\n";
  ASSERT_TRUE(adapter_.Initialize(inst_));
  EXPECT_EQ(ReadToolCalls(record_).size(), 1u);
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), "hand edit\n");
}

TEST_F(MysqlAdapter, InitializeUserFallsBackToUsernameThenRoot) {
  InstallEngine();
  {
    testing::ScopedEnv user("USER", ""), name("USERNAME", "bob");
    ASSERT_TRUE(adapter_.Initialize(inst_));
  }
  auto second = box_.MakeInstance("mysql", kVersion, "two", port_);
  {
    testing::ScopedEnv user("USER", std::nullopt), name("USERNAME", std::nullopt);
    ASSERT_TRUE(adapter_.Initialize(second));
  }
  auto calls = ReadToolCalls(record_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.back(), "--user=bob");
  EXPECT_EQ(calls[1].args.back(), "--user=root");
}

TEST_F(MysqlAdapter, FailedInitializationRemovesTheDataFolder) {
  InstallEngine();
  testing::ScopedEnv fail("FAKE_MYSQL_INIT_FAIL", "1");
  auto ok = adapter_.Initialize(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            "mysqld --initialize-insecure failed: exit status 1\ninit exploded\n");
  EXPECT_FALSE(fs::exists(inst_.data_dir));
  // Start wraps the same failure.
  auto started = adapter_.Start(inst_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "auto-initialize mysql: mysqld --initialize-insecure failed: exit status 1\n"
            "init exploded\n");
}

TEST_F(MysqlAdapter, DataFolderThatCannotBeExaminedIsLeftAlone) {
  InstallEngine();
  // A file where the data folder should be: its marker is not certainly
  // absent (ENOTDIR), so nothing may be deleted.
  fs::create_directories(fs::path(inst_.data_dir).parent_path());
  std::ofstream(inst_.data_dir) << "precious";
  auto ok = adapter_.Initialize(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            "examine data dir: stat " + inst_.data_dir + "/mysql: not a directory");
  EXPECT_EQ(ReadFile(inst_.data_dir), "precious");
  EXPECT_TRUE(ReadToolCalls(record_).empty());

  if (geteuid() != 0) {
    // Permission denied on the folder: its content stays.
    fs::remove(inst_.data_dir);
    fs::create_directories(inst_.data_dir + "/keep");
    fs::permissions(inst_.data_dir, fs::perms(0));
    auto denied = adapter_.Initialize(inst_);
    fs::permissions(inst_.data_dir, fs::perms(0750));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().Text(),
              "examine data dir: stat " + inst_.data_dir + "/mysql: permission denied");
    EXPECT_TRUE(fs::is_directory(inst_.data_dir + "/keep"));
  }
}

TEST_F(MysqlAdapter, StartRunsTheServerAndStopShutsItDown) {
  InstallEngine();
  ASSERT_TRUE(adapter_.Initialize(inst_));
  std::ofstream(inst_.log_dir + "/stdout.log") << "earlier run\n";
  auto proc = StartServer(inst_);
  ASSERT_TRUE(proc);
  auto calls = ReadToolCalls(record_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].tool, "mysqld");
  EXPECT_EQ(calls[1].args,
            std::vector<std::string>{"--defaults-file=" + inst_.config_dir + "/my.cnf"});
  EXPECT_EQ(calls[1].env["MYSQL_HOME"], inst_.config_dir);
  EXPECT_EQ(getpgid(proc->Pid()), proc->Pid()) << "the server leads its own group";
  EXPECT_TRUE(ReadFile(inst_.log_dir + "/stdout.log")
                  .starts_with("earlier run\nfake server listening on " + std::to_string(port_)));

  inst_.pid = proc->Pid();
  ASSERT_TRUE(adapter_.Stop(inst_));
  calls = ReadToolCalls(record_);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].tool, "mysqladmin");
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-u", "root", "-h", "127.0.0.1", "-P",
                                                     std::to_string(port_), "shutdown"}));
  EXPECT_EQ(calls[2].env.count("MYSQL_HOME"), 0u) << "the admin tool runs without MYSQL_HOME";
  auto status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  EXPECT_TRUE(adapter_.ValidatePort(port_));
}

TEST_F(MysqlAdapter, StartInitializesFirstAndRewritesTheConfig) {
  InstallEngine();
  auto proc = StartServer(inst_);
  ASSERT_TRUE(proc);
  auto calls = ReadToolCalls(record_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[1], "--initialize-insecure");
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), *RenderConfig(inst_, engine_));
}

TEST_F(MysqlAdapter, StopFallbacks) {
  InstallEngine();
  ASSERT_TRUE(adapter_.Initialize(inst_));

  // Nothing listening: the admin tool says "Can't connect", which is a stop.
  ASSERT_TRUE(adapter_.Stop(inst_));

  // The admin tool fails while the server answers, no pid stored: an error.
  auto proc = StartServer(inst_);
  ASSERT_TRUE(proc);
  {
    testing::ScopedEnv fail("FAKE_MYSQL_ADMIN_FAIL", "1");
    auto ok = adapter_.Stop(inst_);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Text(),
              "mysqladmin shutdown: mysqladmin: shutdown failed\n (exit status 1)");
    EXPECT_TRUE(adapter_.IsRunning(inst_));

    // A stored pid that names another program is never signalled, and the
    // server counts as gone.
    engines::SpawnOptions sleep_opts;
    sleep_opts.path = "/bin/sleep";
    sleep_opts.args = {"30"};
    auto sleeper = engines::Process::Spawn(sleep_opts);
    ASSERT_TRUE(sleeper);
    box_.Track(sleeper->Pid());
    auto foreign = inst_;
    foreign.pid = sleeper->Pid();
    EXPECT_TRUE(adapter_.Stop(foreign));
    auto still = sleeper->WaitFor(std::chrono::milliseconds(200));
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "the foreign process was signalled";
    EXPECT_TRUE(adapter_.IsRunning(inst_));

    // With the server's own pid stored: its whole group is killed.
    inst_.pid = proc->Pid();
    ASSERT_EQ(testing::GroupMembers(proc->Pid()).size(), 2u);
    ASSERT_TRUE(adapter_.Stop(inst_));
    auto status = proc->WaitFor(std::chrono::seconds(5));
    ASSERT_TRUE(status && status->has_value());
    EXPECT_EQ((*status)->signal, SIGKILL);
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::GroupMembers(proc->Pid()).empty(); },
                                   std::chrono::seconds(5)));

    // The admin tool fails and nothing answers any more: stopped.
    inst_.pid = 0;
    EXPECT_TRUE(adapter_.Stop(inst_));
  }
}

TEST_F(MysqlAdapter, StopWithoutEngineKillsOnlyOurStoredServer) {
  auto ok = adapter_.Stop(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), fmt::format("mysql {} binaries not found at {}", kVersion, engine_));

  engines::SpawnOptions sleep_opts;
  sleep_opts.path = "/bin/sleep";
  sleep_opts.args = {"30"};
  auto sleeper = engines::Process::Spawn(sleep_opts);
  ASSERT_TRUE(sleeper);
  box_.Track(sleeper->Pid());
  inst_.pid = sleeper->Pid();
  EXPECT_TRUE(adapter_.Stop(inst_));
  auto still = sleeper->WaitFor(std::chrono::milliseconds(200));
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the foreign process was signalled";
}

TEST_F(MysqlAdapter, StartFailures) {
  auto missing = adapter_.Start(inst_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Text(),
      fmt::format("auto-initialize mysql: mysql {} binaries not found at {}", kVersion, engine_));

  InstallEngine();
  ASSERT_TRUE(adapter_.Initialize(inst_));
  fs::create_directories(inst_.log_dir + "/stdout.log");  // cannot be opened for writing
  auto no_log = adapter_.Start(inst_);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().Text(), "open " + inst_.log_dir + "/stdout.log: is a directory");
  EXPECT_EQ(ReadToolCalls(record_).size(), 1u) << "nothing may start";
}

TEST_F(MysqlAdapter, PlainOperations) {
  EXPECT_EQ(adapter_.Type(), "mysql");
  auto d = adapter_.ConnectionDetails(inst_);
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, port_);
  EXPECT_EQ(d.user, "root");
  EXPECT_EQ(d.password, "");
  EXPECT_EQ(d.database, "mysql");
  EXPECT_EQ(d.uri, fmt::format("mysql://root@127.0.0.1:{}/mysql", port_));
  EXPECT_EQ(adapter_.ValidatePort(1023).error().Text(), "port 1023 out of valid range");
  EXPECT_EQ(adapter_.ValidatePort(65536).error().Text(), "port 65536 out of valid range");
  EXPECT_TRUE(adapter_.ValidatePort(port_));
  auto listener = ports::ListenLoopback(port_);
  ASSERT_TRUE(listener);
  EXPECT_EQ(adapter_.ValidatePort(port_).error().Text(),
            fmt::format("port {} is already in use", port_));
  EXPECT_TRUE(adapter_.IsRunning(inst_));
  listener = ports::Socket();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace velmora::mysql
