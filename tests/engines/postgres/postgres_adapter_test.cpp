#include "engines/postgres/adapter.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "ports/tcp.h"
#include "support/engine_sandbox.h"
#include "support/scoped_env.h"
#include "support/standin_engine.h"

namespace velmora::postgres {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

static_assert(std::is_base_of_v<engines::EngineRunner, Adapter>);

constexpr const char* kVersion = "15.99";

TEST(PostgresConfig, Golden) {
  domain::Instance inst;
  inst.name = "Postgres 15";
  inst.port = 5433;
  inst.data_dir = "/r/instances/i/data";
  auto text = RenderConfig(inst);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# Velmora managed postgresql.conf\n"
            "# Instance: Postgres 15\n"
            "\n"
            "listen_addresses = '127.0.0.1'\n"
            "port = 5433\n"
            "\n"
            "# Data directory (managed by Velmora)\n"
            "data_directory = '/r/instances/i/data'\n"
            "\n"
            "# Logging\n"
            "log_destination = 'stderr'\n"
            "logging_collector = off\n"
            "\n"
            "# Unix socket (macOS) or Windows named pipe\n"
            "unix_socket_directories = '/tmp'\n"
            "\n"
            "# Resource tuning for local dev\n"
            "max_connections = 50\n"
            "shared_buffers = 32MB\n"
            "work_mem = 4MB\n"
            "maintenance_work_mem = 64MB\n"
            "\n"
            "# Don't fsync aggressively on dev machine  \n"
            "fsync = on\n"
            "synchronous_commit = local\n");
}

TEST(PostgresConfig, QuotesAreDoubledInsideValues) {
  domain::Instance inst;
  inst.name = "it's # fine";
  inst.port = 5433;
  inst.data_dir = "/r/da'ta\\x";
  auto text = RenderConfig(inst);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# Instance: it's # fine\n"), std::string::npos);
  EXPECT_NE(text->find("data_directory = '/r/da''ta\\\\x'\n"), std::string::npos);
}

class PostgresAdapter : public ::testing::Test, protected testing::StandInEngine {
 protected:
  PostgresAdapter() : StandInEngine("postgresql", kVersion) {}

  void InstallTools(const std::vector<std::string>& names) {
    testing::InstallTool(FAKE_TOOL, engine_ + "/bin", names);
  }

  Adapter adapter_;
};

TEST_F(PostgresAdapter, EngineBinPathProbingOrder) {
  testing::InstallTool(FAKE_TOOL, engine_ + "/b/bin", {"postgres"});
  testing::InstallTool(FAKE_TOOL, engine_ + "/a", {"postgres"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/a");
  testing::InstallTool(FAKE_TOOL, engine_, {"postgres"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_);
  testing::InstallTool(FAKE_TOOL, engine_ + "/pgsql/bin", {"postgres"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/pgsql/bin");
  InstallTools({"postgres"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/bin");
}

TEST_F(PostgresAdapter, InitializeRunsInitdbExactlyAndWritesTheConfig) {
  InstallTools({"postgres", "initdb"});
  // What an attempt killed midway left in the staging folder goes first.
  const std::string staging = inst_.data_dir + ".init";
  fs::create_directories(staging);
  std::ofstream(staging + "/PG_VERSION") << "15\n";
  ASSERT_TRUE(adapter_.Initialize(inst_));
  auto calls = CallsOf("initdb");
  ASSERT_EQ(calls.size(), 1u);
  // initdb builds the cluster beside the data folder, which it then becomes.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-D", staging, "-U", "postgres", "-A", "trust",
                                                     "--encoding=UTF8", "--no-locale"}));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(inst_.data_dir + "/PG_VERSION")) << "left over from the killed attempt";
  EXPECT_EQ(fs::status(inst_.data_dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(ReadFile(inst_.config_dir + "/postgresql.conf"), *RenderConfig(inst_));
  EXPECT_TRUE(fs::is_directory(inst_.run_dir));

  // With PG_VERSION present nothing runs and nothing is written.
  std::ofstream(inst_.data_dir + "/PG_VERSION") << "15\n";
  fs::remove(inst_.config_dir + "/postgresql.conf");
  ASSERT_TRUE(adapter_.Initialize(inst_));
  EXPECT_EQ(CallsOf("initdb").size(), 1u);
  EXPECT_FALSE(fs::exists(inst_.config_dir + "/postgresql.conf"));
}

TEST_F(PostgresAdapter, InitdbFailureCarriesItsOutput) {
  InstallTools({"postgres", "initdb"});
  testing::ScopedEnv code("FAKE_EXIT_initdb", "1"), out("FAKE_OUTPUT_initdb", "initdb: boom\n");
  auto ok = adapter_.Initialize(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "initdb failed: exit status 1\ninitdb: boom\n");
  EXPECT_FALSE(fs::exists(inst_.data_dir)) << "an unfinished cluster never stands there";
  EXPECT_TRUE(fs::is_directory(inst_.data_dir + ".init")) << "it stays as initdb left it";
  auto started = adapter_.Start(inst_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "auto-initialize postgresql: initdb failed: exit status 1\ninitdb: boom\n");
}

TEST_F(PostgresAdapter, StartLaunchesTheServerAndSetsUpRoles) {
  InstallTools({"postgres", "initdb", "pg_isready", "createuser"});
  auto proc = adapter_.Start(inst_);
  ASSERT_TRUE(proc) << proc.error().Text();
  box_.Track((*proc)->Pid());
  ASSERT_TRUE(
      testing::WaitUntil([&] { return CallsOf("postgres").size() == 1; }, std::chrono::seconds(5)));
  auto server = CallsOf("postgres");
  EXPECT_EQ(server[0].args,
            (std::vector<std::string>{"-D", inst_.data_dir, "-c",
                                      "config_file=" + inst_.config_dir + "/postgresql.conf"}));
  EXPECT_EQ(CallsOf("initdb").size(), 1u) << "a missing PG_VERSION initialises first";
  EXPECT_TRUE(fs::exists(inst_.log_dir + "/server.log"));

  // The role task connects once the probe answers (the stand-in pg_isready
  // always does), first as dev, then as postgres.
  ASSERT_TRUE(testing::WaitUntil([&] { return CallsOf("createuser").size() == 2; },
                                 std::chrono::seconds(5)));
  auto roles = CallsOf("createuser");
  std::string port = std::to_string(port_);
  EXPECT_EQ(roles[0].args, (std::vector<std::string>{"-h", "127.0.0.1", "-p", port, "-U", "dev",
                                                     "-s", "postgres"}));
  EXPECT_EQ(roles[1].args, (std::vector<std::string>{"-h", "127.0.0.1", "-p", port, "-U",
                                                     "postgres", "-s", "dev"}));
  auto probes = CallsOf("pg_isready");
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].args, (std::vector<std::string>{"-h", "127.0.0.1", "-p", port}));
  // Let the role task's last createuser finish before the sandbox goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST_F(PostgresAdapter, RoleTaskGivesUpWhenTheServerNeverAnswers) {
  InstallTools({"postgres", "initdb", "pg_isready", "createuser"});
  std::ofstream(fs::path(inst_.data_dir).string() + "x").close();  // unrelated file
  fs::create_directories(inst_.data_dir);
  std::ofstream(inst_.data_dir + "/PG_VERSION") << "15\n";
  testing::ScopedEnv down("FAKE_EXIT_pg_isready", "2");
  auto proc = adapter_.Start(inst_);
  ASSERT_TRUE(proc);
  box_.Track((*proc)->Pid());
  // 25 sleeps of 200 ms and 26 probes, then the task ends without createuser.
  // About 8 s on an idle machine; a loaded one may take much longer.
  ASSERT_TRUE(testing::WaitUntil([&] { return CallsOf("pg_isready").size() == 26; },
                                 std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(CallsOf("pg_isready").size(), 26u);
  EXPECT_TRUE(CallsOf("createuser").empty());
  EXPECT_TRUE(CallsOf("initdb").empty());
}

TEST_F(PostgresAdapter, StopFallbacks) {
  InstallTools({"postgres", "pg_ctl", "pg_isready"});
  fs::create_directories(inst_.data_dir);
  ASSERT_TRUE(adapter_.Stop(inst_));
  auto calls = CallsOf("pg_ctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"stop", "-D", inst_.data_dir, "-m", "fast", "-w"}));

  testing::ScopedEnv fail("FAKE_EXIT_pg_ctl", "1");
  for (const char* phrase : {"pg_ctl: PID file \"x\" does not exist\nIs server running?\n",
                             "server is not running\n", "No such process\n"}) {
    testing::ScopedEnv out("FAKE_OUTPUT_pg_ctl", phrase);
    std::ofstream(inst_.data_dir + "/postmaster.pid") << "1\n";
    ASSERT_TRUE(adapter_.Stop(inst_)) << phrase;
    EXPECT_FALSE(fs::exists(inst_.data_dir + "/postmaster.pid")) << phrase;
    EXPECT_TRUE(CallsOf("pg_isready").empty()) << "a phrase needs no probe";
  }

  testing::ScopedEnv out("FAKE_OUTPUT_pg_ctl", "pg_ctl: could not send stop signal\n");
  {
    // No phrase and the probe says the server is down: stopped as well.
    testing::ScopedEnv down("FAKE_EXIT_pg_isready", "2");
    std::ofstream(inst_.data_dir + "/postmaster.pid") << "1\n";
    ASSERT_TRUE(adapter_.Stop(inst_));
    EXPECT_FALSE(fs::exists(inst_.data_dir + "/postmaster.pid"));
  }

  // Still answering and no pid: an error with the tool's output.
  std::ofstream(inst_.data_dir + "/postmaster.pid") << "1\n";
  auto ok = adapter_.Stop(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "pg_ctl stop: pg_ctl: could not send stop signal\n (exit status 1)");
  EXPECT_TRUE(fs::exists(inst_.data_dir + "/postmaster.pid"));

  // Still answering with a stored pid of another program: not signalled.
  EXPECT_TRUE(testing::StopSparesForeignPid(box_, adapter_, inst_));
}

TEST_F(PostgresAdapter, WithoutTheEngineProbeByTcp) {
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  auto listener = ports::ListenLoopback(port_);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(adapter_.IsRunning(inst_));

  // A found bin folder without pg_isready answers false, not by TCP.
  InstallTools({"postgres"});
  EXPECT_FALSE(adapter_.IsRunning(inst_));
}

TEST_F(PostgresAdapter, ConfigFailuresAndLineBreaks) {
  InstallTools({"postgres", "initdb"});
  fs::create_directories(inst_.data_dir);
  std::ofstream(inst_.data_dir + "/PG_VERSION") << "15\n";
  inst_.name = "evil\nlisten_addresses = '*'";
  auto ok = adapter_.WriteConfig(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            "instance name cannot be written to postgresql.conf: it contains a line break or NUL "
            "character");
  EXPECT_FALSE(fs::exists(inst_.config_dir + "/postgresql.conf"));
  auto started = adapter_.Start(inst_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "update postgres configuration: " + ok.error().Text());
  EXPECT_TRUE(CallsOf("postgres").empty());

  inst_.name = "dev";
  fs::remove_all(inst_.log_dir);
  std::ofstream(inst_.log_dir) << "in the way";
  ok = adapter_.WriteConfig(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            fmt::format("mkdir log dir: mkdir {}: not a directory", inst_.log_dir));
  fs::remove(inst_.log_dir);
  fs::create_directories(inst_.log_dir + "/server.log");
  started = adapter_.Start(inst_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "open log file: open " + inst_.log_dir + "/server.log: is a directory");
}

}  // namespace
}  // namespace velmora::postgres
