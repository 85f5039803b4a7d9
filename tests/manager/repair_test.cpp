// The start-up repair: every row of the table of stored statuses.

#include <unistd.h>

#include <fstream>

#include "manager/manager_fixture.h"

namespace velmora::manager::testing {
namespace {

enum class PidFile { kNone, kOurServer, kForeignProcess };

struct RepairCase {
  const char* label;
  std::string engine;  // "nosuch" has no adapter
  std::string stored_status;
  std::int64_t stored_pid;
  bool running;
  bool installed;
  Status init;
  PidFile pid_file;
  std::string want_status;
  std::int64_t want_pid;                 // -1: the stored pid
  std::vector<std::string> want_events;  // rendered, with ID for the instance id
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.label; }

class RepairTable : public ManagerTest, public ::testing::WithParamInterface<RepairCase> {};

const std::string kInterrupted = "\"Database initialization was interrupted or failed on startup\"";

std::vector<RepairCase> Cases() {
  auto boom = Status(Fail(Error("initdb failed: exit status 1\nno space")));
  return {
      {"running_no_adapter",
       "nosuch",
       "running",
       41,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"starting_no_adapter",
       "nosuch",
       "starting",
       41,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"stopping_no_adapter",
       "nosuch",
       "stopping",
       41,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"running_gone",
       "postgresql",
       "running",
       41,
       false,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"starting_gone",
       "redis",
       "starting",
       41,
       false,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"stopping_gone",
       "mysql",
       "stopping",
       41,
       false,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"starting_alive",
       "postgresql",
       "starting",
       41,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "running",
       -1,
       {}},
      {"stopping_alive",
       "mariadb",
       "stopping",
       41,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "running",
       -1,
       {}},
      {"running_alive",
       "redis",
       "running",
       41,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "running",
       -1,
       {}},
      {"stopped_port_answers_no_pid_file",
       "postgresql",
       "stopped",
       0,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"stopped_port_answers_foreign_pid",
       "postgresql",
       "stopped",
       0,
       true,
       true,
       Ok(),
       PidFile::kForeignProcess,
       "stopped",
       0,
       {}},
      {"stopped_port_answers_redis_has_no_pid_file",
       "redis",
       "stopped",
       0,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"stopped_our_server_adopted",
       "postgresql",
       "stopped",
       0,
       true,
       true,
       Ok(),
       PidFile::kOurServer,
       "running",
       -1,
       {}},
      {"stopped_our_server_adopted_mariadb",
       "mariadb",
       "stopped",
       0,
       true,
       true,
       Ok(),
       PidFile::kOurServer,
       "running",
       -1,
       {}},
      {"stopped_quiet",
       "postgresql",
       "stopped",
       0,
       false,
       true,
       Ok(),
       PidFile::kOurServer,
       "stopped",
       0,
       {}},
      {"stopped_no_adapter",
       "nosuch",
       "stopped",
       0,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"downloading_no_adapter",
       "nosuch",
       "downloading",
       0,
       false,
       true,
       Ok(),
       PidFile::kNone,
       "error",
       0,
       {"instance:status [\"ID\",\"error\"]", "instance:error [\"ID\"," + kInterrupted + "]"}},
      {"downloading_not_installed",
       "postgresql",
       "downloading",
       0,
       false,
       false,
       Ok(),
       PidFile::kNone,
       "error",
       0,
       {"instance:status [\"ID\",\"error\"]", "instance:error [\"ID\"," + kInterrupted + "]"}},
      {"downloading_initialized",
       "redis",
       "downloading",
       0,
       false,
       true,
       Ok(),
       PidFile::kNone,
       "stopped",
       0,
       {}},
      {"downloading_init_fails",
       "postgresql",
       "downloading",
       0,
       false,
       true,
       boom,
       PidFile::kNone,
       "error",
       0,
       {"instance:status [\"ID\",\"error\"]",
        "instance:error [\"ID\",\"Startup initialization failed: initdb failed: exit status 1\\nno "
        "space\"]"}},
      {"error_left_alone_even_when_running",
       "postgresql",
       "error",
       41,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "error",
       -1,
       {}},
      {"unknown_status_left_alone",
       "postgresql",
       "paused",
       41,
       true,
       true,
       Ok(),
       PidFile::kNone,
       "paused",
       -1,
       {}},
  };
}

TEST_P(RepairTable, RepairsTheStoredStatus) {
  const RepairCase& c = GetParam();
  domain::Instance inst = Seed("db", c.engine, c.stored_status, c.stored_pid);
  for (auto& r : {pg_, redis_, mysql_, mariadb_}) {
    r->SetRunning(c.running);
    r->SetInstalled(c.installed);
    r->SetInitResult(c.init);
  }

  std::shared_ptr<engines::Process> ours;
  if (c.pid_file != PidFile::kNone) {
    std::int64_t pid = ::getpid();  // alive, but not one of our engines
    if (c.pid_file == PidFile::kOurServer) {
      ours = SpawnSleeper(EngineSleepBinary());
      ASSERT_TRUE(ours);
      pid = ours->Pid();
    }
    std::string file = c.engine == "postgresql" ? inst.data_dir + "/postmaster.pid"
                                                : inst.run_dir + "/mariadbd.pid";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << pid << "\n" << inst.data_dir << "\n";
  }

  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance got = Get(*m, inst.id);
  EXPECT_EQ(got.status, c.want_status);
  EXPECT_EQ(got.pid, c.want_pid == -1 ? c.stored_pid : c.want_pid);

  std::vector<std::string> want;
  for (std::string e : c.want_events) {
    for (size_t at; (at = e.find("ID")) != std::string::npos;) e.replace(at, 2, inst.id);
    want.push_back(e);
  }
  EXPECT_EQ(Rendered(), want);
}

INSTANTIATE_TEST_SUITE_P(Rows, RepairTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ManagerTest, RepairEventsBeforeTheShellAreDroppedAndTheStatusStays) {
  domain::Instance inst = Seed("db", "postgresql", "downloading");
  pg_->SetInstalled(false);
  auto m = Build(/*with_shell=*/false);
  ASSERT_TRUE(m);
  m->SetContext(shell_);
  EXPECT_EQ(Get(*m, inst.id).status, "error");
  EXPECT_TRUE(shell_->Events().empty());  // not queued for later either
}

TEST_F(ManagerTest, EmptyRootIsLaidOutWithNoInstancesAndNoEvents) {
  auto m = Build();
  ASSERT_TRUE(m);
  for (const char* sub : {"", "/engines", "/instances", "/updates"}) {
    EXPECT_TRUE(std::filesystem::is_directory(paths::AppDataRoot() + sub)) << sub;
  }
  EXPECT_TRUE(std::filesystem::exists(paths::AppDataRoot() + "/velmora.db"));
  auto listed = m->ListInstances();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(shell_->Events().empty());
}

TEST_F(ManagerTest, UnusableRootFailsConstruction) {
  // A file where the root's folder should be.
  std::ofstream(tmp_.Sub("blocker")) << "x";
  velmora::testing::ScopedEnv env("VELMORA_DATA_DIR", tmp_.Sub("blocker") + "/root");
  auto m = New(MakeOptions());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("ensure directories: ")) << m.error().Text();
}

}  // namespace
}  // namespace velmora::manager::testing
