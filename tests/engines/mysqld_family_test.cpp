// What the MySQL and MariaDB adapters do alike, checked for each of them
// against the stand-in tools (tests/engines/mysql/standin).

#include "engines/mysqld_family.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engines/mariadb/adapter.h"
#include "engines/mysql/adapter.h"
#include "engines/progress.h"
#include "ports/tcp.h"
#include "support/standin_engine.h"

namespace velmora::engines {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

const mysql::Adapter kMysql;
const mariadb::Adapter kMariadb;

struct Member {
  std::string label;
  std::string engine;
  std::string version;
  const MysqldFamilyAdapter* adapter;
  std::string server;  // the installed names of the server and the admin tool
  std::string admin;
  bool bootstrap_scripts;  // the distribution ships the scripts a bootstrap reads
  std::string init_arg;    // what marks the initialisation run of the server
  std::string init_failure;
  std::string admin_text;  // the admin tool in Stop's error
  std::vector<std::string> admin_options;
  // my.cnf once the engine is installed at `engine_dir`.
  std::function<std::string(const domain::Instance&, const std::string& engine_dir)> config;
};

// Test names and failure messages show a row by its label.
void PrintTo(const Member& m, std::ostream* os) { *os << m.label; }

std::string MysqlConfig(const domain::Instance& inst, const std::string& engine_dir) {
  return *mysql::RenderConfig(inst, engine_dir);
}

std::string MariadbConfig(const domain::Instance& inst, const std::string& engine_dir) {
  return *mariadb::RenderConfig(inst, {engine_dir, engine_dir + "/share/mysql", false, true});
}

const Member kMysqlMember = {
    .label = "mysql",
    .engine = "mysql",
    .version = "8.0.36",
    .adapter = &kMysql,
    .server = "mysqld",
    .admin = "mysqladmin",
    .bootstrap_scripts = false,
    .init_arg = "--initialize-insecure",
    .init_failure = "mysqld --initialize-insecure failed: exit status 1\ninit exploded\n",
    .admin_text = "mysqladmin",
    .admin_options = {},
    .config = MysqlConfig,
};

const Member kMariadbMember = {
    .label = "mariadb",
    .engine = "mariadb",
    .version = "10.11.99",
    .adapter = &kMariadb,
    .server = "mariadbd",
    .admin = "mariadb-admin",
    .bootstrap_scripts = true,
    .init_arg = "--bootstrap",
    .init_failure = "mariadbd --bootstrap failed: exit status 1\ninit exploded\n",
    .admin_text = "mariadb-admin",
    .admin_options = {"--protocol=tcp"},
    .config = MariadbConfig,
};

// The same engine from a distribution that names its tools the MySQL way.
Member WithMysqlToolNames(Member m) {
  m.label += "_mysql_names";
  m.server = "mysqld";
  m.admin = "mysqladmin";
  return m;
}

const Member kMembers[] = {kMysqlMember, kMariadbMember, WithMysqlToolNames(kMariadbMember)};

class MysqldFamily : public ::testing::TestWithParam<Member>, protected testing::StandInEngine {
 protected:
  MysqldFamily() : StandInEngine(GetParam().engine, GetParam().version) {}

  const MysqldFamilyAdapter& adapter() const { return *GetParam().adapter; }

  void InstallEngine(bool with_admin = true) {
    const Member& m = GetParam();
    std::vector<std::string> tools = {m.server};
    if (with_admin) tools.push_back(m.admin);
    testing::InstallTool(FAKE_TOOL, engine_ + "/bin", tools);
    if (m.bootstrap_scripts) {
      fs::create_directories(engine_ + "/share/mysql/english");
      std::ofstream(engine_ + "/share/mysql/mysql_system_tables.sql") << "-- tables";
      std::ofstream(engine_ + "/share/mysql/english/errmsg.sys") << "msgs";
    }
  }

  // Starts the stand-in server and waits until it listens.
  engines::ServerProcess StartServer() {
    return box_.StartServer(adapter(), inst_, testing::kServerReadyLimit);
  }

  std::vector<std::string> ShutdownArgs() const {
    std::vector<std::string> args = GetParam().admin_options;
    args.insert(args.end(),
                {"-u", "root", "-h", "127.0.0.1", "-P", std::to_string(port_), "shutdown"});
    return args;
  }
};

TEST_P(MysqldFamily, StartRunsTheServerAndStopShutsItDown) {
  const Member& m = GetParam();
  InstallEngine();
  ASSERT_TRUE(adapter().Initialize(inst_));
  std::ofstream(inst_.log_dir + "/stdout.log") << "earlier run\n";
  auto proc = StartServer();
  ASSERT_TRUE(proc);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].tool, m.server);
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"--defaults-file=" + inst_.config_dir + "/my.cnf",
                                      "--tmpdir=" + inst_.run_dir + "/tmp"}));
  EXPECT_EQ(calls[1].env["MYSQL_HOME"], inst_.config_dir);
  EXPECT_EQ(getpgid(proc->Pid()), proc->Pid()) << "the server leads its own group";
  // The stand-in prints once it listens, so its line may come a moment after
  // the port answers.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return ReadFile(inst_.log_dir + "/stdout.log")
            .starts_with("earlier run\nfake server listening on " + std::to_string(port_));
      },
      std::chrono::seconds(5)))
      << ReadFile(inst_.log_dir + "/stdout.log");

  inst_.pid = proc->Pid();
  ASSERT_TRUE(adapter().Stop(inst_));
  calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].tool, m.admin);
  EXPECT_EQ(calls[2].args, ShutdownArgs());
  EXPECT_EQ(calls[2].env.count("MYSQL_HOME"), 0u) << "the admin tool runs without MYSQL_HOME";
  auto status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  EXPECT_FALSE(adapter().IsRunning(inst_));
  EXPECT_TRUE(adapter().ValidatePort(port_));
}

TEST_P(MysqldFamily, StartInitializesFirstAndRewritesTheConfig) {
  const Member& m = GetParam();
  InstallEngine();
  auto proc = StartServer();
  ASSERT_TRUE(proc);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);  // the initialisation, then the server
  EXPECT_EQ(calls[0].tool, m.server);
  ASSERT_GE(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[2], m.init_arg);
  EXPECT_EQ(calls[1].tool, m.server);
  EXPECT_TRUE(fs::exists(inst_.log_dir + "/stdout.log"));
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), m.config(inst_, engine_));

  // A hand edit does not survive the next start.
  ASSERT_TRUE(adapter().Stop(inst_));
  ASSERT_TRUE(proc->WaitFor(std::chrono::seconds(5)));
  std::ofstream(inst_.config_dir + "/my.cnf") << "hand edit\n";
  auto again = StartServer();
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), m.config(inst_, engine_));
}

TEST_P(MysqldFamily, SecondInitializeChangesNothing) {
  InstallEngine();
  ASSERT_TRUE(adapter().Initialize(inst_));
  ASSERT_EQ(Calls().size(), 1u);
  std::ofstream(inst_.config_dir + "/my.cnf") << "hand edit\n";
  ASSERT_TRUE(adapter().Initialize(inst_));
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), "hand edit\n");
}

TEST_P(MysqldFamily, FailedInitializationRemovesTheDataFolder) {
  const Member& m = GetParam();
  InstallEngine();
  testing::ScopedEnv fail("FAKE_MYSQL_INIT_FAIL", "1");
  auto ok = adapter().Initialize(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), m.init_failure);
  EXPECT_FALSE(fs::exists(inst_.data_dir));
  // Start wraps the same failure.
  auto started = adapter().Start(inst_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "auto-initialize " + m.engine + ": " + m.init_failure);
}

// The server writes its errors to the error log that my.cnf names, and a
// failed initialisation may print nothing at all: its error names what the
// server logged.
TEST_P(MysqldFamily, FailedInitializationShowsTheServersLoggedErrors) {
  const Member& m = GetParam();
  InstallEngine();
  const std::string error_log = inst_.log_dir + "/" + m.engine + ".log";
  fs::create_directories(inst_.log_dir);
  std::ofstream(error_log) << "2026-01-01 09:00:00 0 [ERROR] an earlier run's error\n";
  testing::ScopedEnv fail("FAKE_MYSQL_INIT_LOG",
                          "2026-01-02 10:00:00 0 [Note] Starting\n"
                          "2026-01-02 10:00:00 0 [ERROR] Could not remove temporary table: "
                          "'/t/#sql-temptable-1', error: 2\n"
                          "2026-01-02 10:00:00 0 [ERROR] Aborting\n");
  auto ok = adapter().Initialize(inst_);
  ASSERT_FALSE(ok);
  const std::string what = m.init_failure.substr(0, m.init_failure.find(": exit status"));
  EXPECT_EQ(ok.error().Text(), what +
                                   ": 2026-01-02 10:00:00 0 [ERROR] Could not remove temporary "
                                   "table: '/t/#sql-temptable-1', error: 2\n"
                                   "2026-01-02 10:00:00 0 [ERROR] Aborting (exit status 1)");
}

// Each instance's server keeps its temporary tables in a folder of its own,
// named on the command line: a server that starts clears the "#sql" files of
// its temporary folder, which in a shared /tmp are other servers' tables.
TEST_P(MysqldFamily, InitializationAndServerUseTheInstancesTemporaryFolder) {
  InstallEngine();
  auto proc = StartServer();
  ASSERT_TRUE(proc);
  const std::string tmpdir = "--tmpdir=" + inst_.run_dir + "/tmp";
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);  // the initialisation, then the server
  for (const auto& call : calls) {
    ASSERT_GE(call.args.size(), 2u);
    EXPECT_EQ(call.args[1], tmpdir) << call.tool;
  }
  EXPECT_EQ(fs::status(inst_.run_dir + "/tmp").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(ReadFile(inst_.config_dir + "/my.cnf"), GetParam().config(inst_, engine_))
      << "my.cnf is the same text";
  ASSERT_TRUE(adapter().Stop(inst_));
  ASSERT_TRUE(proc->WaitFor(std::chrono::seconds(5)));
}

TEST_P(MysqldFamily, DataFolderThatCannotBeExaminedIsLeftAlone) {
  InstallEngine();
  // A file where the data folder should be: its marker is not certainly
  // absent (ENOTDIR), so nothing may be deleted.
  fs::create_directories(fs::path(inst_.data_dir).parent_path());
  std::ofstream(inst_.data_dir) << "precious";
  auto ok = adapter().Initialize(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            "examine data dir: stat " + inst_.data_dir + "/mysql: not a directory");
  EXPECT_EQ(ReadFile(inst_.data_dir), "precious");
  EXPECT_TRUE(Calls().empty());

  if (geteuid() != 0) {
    // Permission denied on the folder: its content stays.
    fs::remove(inst_.data_dir);
    fs::create_directories(inst_.data_dir + "/keep");
    fs::permissions(inst_.data_dir, fs::perms(0));
    auto denied = adapter().Initialize(inst_);
    fs::permissions(inst_.data_dir, fs::perms(0750));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().Text(),
              "examine data dir: stat " + inst_.data_dir + "/mysql: permission denied");
    EXPECT_TRUE(fs::is_directory(inst_.data_dir + "/keep"));
  }
}

TEST_P(MysqldFamily, StartFailures) {
  const Member& m = GetParam();
  auto missing = adapter().Start(inst_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            fmt::format("auto-initialize {0}: {0} {1} binaries not found at {2}", m.engine,
                        m.version, engine_));

  InstallEngine();
  ASSERT_TRUE(adapter().Initialize(inst_));
  fs::create_directories(inst_.log_dir + "/stdout.log");  // cannot be opened for writing
  auto no_log = adapter().Start(inst_);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().Text(), "open " + inst_.log_dir + "/stdout.log: is a directory");
  EXPECT_EQ(Calls().size(), 1u) << "nothing may start";
}

TEST_P(MysqldFamily, StopFallbacks) {
  const Member& m = GetParam();
  InstallEngine();
  ASSERT_TRUE(adapter().Initialize(inst_));

  // Nothing listening: the admin tool says "Can't connect", which is a stop.
  ASSERT_TRUE(adapter().Stop(inst_));

  // The admin tool fails while the server answers, no pid stored: an error.
  auto proc = StartServer();
  ASSERT_TRUE(proc);
  testing::ScopedEnv fail("FAKE_MYSQL_ADMIN_FAIL", "1");
  auto ok = adapter().Stop(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            m.admin_text + " shutdown: mysqladmin: shutdown failed\n (exit status 1)");
  EXPECT_TRUE(adapter().IsRunning(inst_));

  // A stored pid that names another program is never signalled, and the
  // server counts as gone.
  EXPECT_TRUE(testing::StopSparesForeignPid(box_, adapter(), inst_));
  EXPECT_TRUE(adapter().IsRunning(inst_));

  // With the server's own pid stored, a tool that fails (turned away, as
  // by a root password the user set) while the server runs hands the stop
  // to the server's own signal at once: no wait on the server's idle.
  inst_.pid = proc->Pid();
  const auto began = std::chrono::steady_clock::now();
  auto asked = adapter().Stop(inst_);
  EXPECT_TRUE(asked) << asked.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, engines::kStallLimit);
  auto ended = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(ended && ended->has_value()) << "the server still runs";
  EXPECT_EQ((*ended)->signal, SIGTERM);

  // A server that ignores the tool and the signal alike and does no work is
  // given up on after the stall limit, and left for the caller to end: the
  // adapter never kills.
  testing::ScopedEnv deaf("FAKE_MYSQL_IGNORE_SHUTDOWN", "1");
  inst_.pid = 0;
  proc = StartServer();
  ASSERT_TRUE(proc);
  inst_.pid = proc->Pid();
  ASSERT_EQ(testing::GroupMembers(proc->Pid()).size(), 2u);
  auto stalled = adapter().Stop(inst_);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(engines::kServerStalled)) << stalled.error().Text();
  auto status = proc->WaitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the adapter ended the server";
  ASSERT_TRUE(proc->SignalGroup(SIGKILL));
  status = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::GroupMembers(proc->Pid()).empty(); },
                                 std::chrono::seconds(5)));

  // The admin tool fails and nothing answers any more: stopped.
  inst_.pid = 0;
  EXPECT_TRUE(adapter().Stop(inst_));
}

TEST_P(MysqldFamily, MissingAdminToolFallsBackToTheProbe) {
  const Member& m = GetParam();
  InstallEngine(/*with_admin=*/false);
  ASSERT_TRUE(adapter().Stop(inst_)) << "nothing answers: stopped";
  ASSERT_TRUE(adapter().Initialize(inst_));
  auto proc = StartServer();
  ASSERT_TRUE(proc);
  auto ok = adapter().Stop(inst_);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Text().starts_with(m.admin_text + " shutdown:  (")) << ok.error().Text();
}

// Only the server's own greeting counts: a port that accepts connections
// but says nothing (a server still starting, or aborting after it bound its
// port) is not a running server.
TEST_P(MysqldFamily, IsRunningIsTheServersGreeting) {
  EXPECT_FALSE(adapter().IsRunning(inst_));
  auto listener = ports::ListenLoopback(port_);
  ASSERT_TRUE(listener);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(adapter().IsRunning(inst_)) << "a silent listener";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  listener = ports::Socket();
  InstallEngine();
  ASSERT_TRUE(adapter().Initialize(inst_));
  auto proc = StartServer();
  ASSERT_TRUE(proc);
  EXPECT_TRUE(adapter().IsRunning(inst_));
  ASSERT_TRUE(proc->SignalGroup(SIGKILL));
  auto ended = proc->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(ended && ended->has_value());
  begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(adapter().IsRunning(inst_));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));
}

INSTANTIATE_TEST_SUITE_P(Each, MysqldFamily, ::testing::ValuesIn(kMembers),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace velmora::engines
