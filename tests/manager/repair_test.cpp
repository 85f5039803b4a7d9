// The start-up repair: every row of the table of stored statuses.

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "manager/manager_fixture.h"
#include "manager/pid_file.h"
#include "support/engine_sandbox.h"
#include "support/planted_files.h"

namespace velmora::manager::testing {
namespace {

enum class PidFile { kNone, kOurServer, kForeignProcess };

// Stands for the pid of a live server of ours (a sleeper run from the
// engines folder), in the stored pid and in the wanted one.
constexpr std::int64_t kOurs = -2;
// The wanted pid is the stored one.
constexpr std::int64_t kStored = -1;

struct RepairCase {
  const char* label;
  std::string engine;  // "nosuch" has no adapter
  std::string stored_status;
  std::int64_t stored_pid;  // kOurs: our live server's
  bool running;             // what the adapter's probe answers
  bool installed;
  Status init;
  PidFile pid_file;
  std::string want_status;
  std::int64_t want_pid;                 // kStored, kOurs, or a number
  std::vector<std::string> want_events;  // rendered, with ID for the instance id
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.label; }

class RepairTable : public ManagerTest, public ::testing::WithParamInterface<RepairCase> {};

const std::string kInterrupted = "\"Database initialization was interrupted or failed on startup\"";

std::vector<std::string> StatusTo(const char* status) {
  return {fmt::format("instance:status [\"ID\",\"{}\"]", status)};
}

std::vector<RepairCase> Cases() {
  auto boom = Status(Fail(Error("initdb failed: exit status 1\nno space")));
  const auto none = PidFile::kNone;
  const auto our_file = PidFile::kOurServer;
  const auto foreign_file = PidFile::kForeignProcess;
  return {
      // What was left running, starting or stopping stays so only while a
      // server of ours is there; an answer on the port proves nothing.
      {"running_no_adapter", "nosuch", "running", 41, true, true, Ok(), none, "stopped", 0,
       StatusTo("stopped")},
      {"starting_no_adapter", "nosuch", "starting", 41, true, true, Ok(), none, "stopped", 0,
       StatusTo("stopped")},
      {"stopping_no_adapter", "nosuch", "stopping", 41, true, true, Ok(), none, "stopped", 0,
       StatusTo("stopped")},
      {"running_gone", "postgresql", "running", 41, false, true, Ok(), none, "stopped", 0,
       StatusTo("stopped")},
      {"starting_gone", "redis", "starting", 41, false, true, Ok(), none, "stopped", 0,
       StatusTo("stopped")},
      {"stopping_gone", "mysql", "stopping", 41, false, true, Ok(), none, "stopped", 0,
       StatusTo("stopped")},
      {"running_port_answers_but_nothing_is_ours", "postgresql", "running", 41, true, true, Ok(),
       none, "stopped", 0, StatusTo("stopped")},
      {"running_redis_port_answers_but_nothing_is_ours", "redis", "running", 0, true, true, Ok(),
       none, "stopped", 0, StatusTo("stopped")},
      {"running_pid_file_names_a_stranger", "postgresql", "running", 0, true, true, Ok(),
       foreign_file, "stopped", 0, StatusTo("stopped")},
      {"starting_alive", "postgresql", "starting", 41, true, true, Ok(), our_file, "running", kOurs,
       StatusTo("running")},
      {"stopping_alive", "mariadb", "stopping", 41, true, true, Ok(), our_file, "running", kOurs,
       StatusTo("running")},
      {"running_alive", "redis", "running", kOurs, true, true, Ok(), none, "running", kOurs, {}},
      {"running_ours_but_not_answering", "postgresql", "running", 0, false, true, Ok(), our_file,
       "error", kOurs, StatusTo("error")},
      // A stop was under way when the app went: it is finished, not left "error"
      // over a server that is about to be gone.
      {"stopping_ours_but_not_answering_is_stopped", "mariadb", "stopping", 0, false, true, Ok(),
       our_file, "stopped", 0, StatusTo("stopped")},
      // A stopped row takes over only a server that is provably its own.
      {"stopped_port_answers_no_pid_file",
       "postgresql",
       "stopped",
       0,
       true,
       true,
       Ok(),
       none,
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
       foreign_file,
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
       none,
       "stopped",
       0,
       {}},
      {"stopped_our_server_adopted", "postgresql", "stopped", 0, true, true, Ok(), our_file,
       "running", kOurs, StatusTo("running")},
      {"stopped_our_server_adopted_mariadb", "mariadb", "stopped", 0, true, true, Ok(), our_file,
       "running", kOurs, StatusTo("running")},
      {"stopped_quiet", "postgresql", "stopped", 0, false, true, Ok(), our_file, "stopped", 0, {}},
      {"stopped_no_adapter", "nosuch", "stopped", 0, true, true, Ok(), none, "stopped", 0, {}},
      {"downloading_no_adapter",
       "nosuch",
       "downloading",
       0,
       false,
       true,
       Ok(),
       none,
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
       none,
       "error",
       0,
       {"instance:status [\"ID\",\"error\"]", "instance:error [\"ID\"," + kInterrupted + "]"}},
      {"downloading_initialized", "redis", "downloading", 0, false, true, Ok(), none, "stopped", 0,
       StatusTo("stopped")},
      {"downloading_init_fails",
       "postgresql",
       "downloading",
       0,
       false,
       true,
       boom,
       none,
       "error",
       0,
       {"instance:status [\"ID\",\"error\"]",
        "instance:error [\"ID\",\"Startup initialization failed: initdb failed: exit status 1\\nno "
        "space\"]"}},
      {"error_with_our_server_behind_it_is_ended", "postgresql", "error", kOurs, true, true, Ok(),
       none, "stopped", 0, StatusTo("stopped")},
      {"error_left_alone_even_when_running",
       "postgresql",
       "error",
       41,
       true,
       true,
       Ok(),
       none,
       "error",
       kStored,
       {}},
      {"unknown_status_left_alone",
       "postgresql",
       "paused",
       41,
       true,
       true,
       Ok(),
       none,
       "paused",
       kStored,
       {}},
  };
}

TEST_P(RepairTable, RepairsTheStoredStatus) {
  const RepairCase& c = GetParam();
  std::int64_t ours = 0;
  if (c.pid_file == PidFile::kOurServer || c.stored_pid == kOurs) {
    ours = OurServer();
    ASSERT_GT(ours, 0);
  }
  auto resolve = [&](std::int64_t pid) { return pid == kOurs ? ours : pid; };
  // Our server was started for this row, whichever pid the row stores.
  domain::Instance inst = Seed("db", c.engine, c.stored_status, resolve(c.stored_pid), 0,
                               ours > 0 ? server_ids_[ours] : "");
  for (auto& r : {pg_, redis_, mysql_, mariadb_}) {
    r->SetRunning(c.running);
    r->SetInstalled(c.installed);
    r->SetInitResult(c.init);
  }

  if (c.pid_file != PidFile::kNone) {
    // Alive, but not one of our engines: this test program.
    std::int64_t pid = c.pid_file == PidFile::kOurServer ? ours : ::getpid();
    std::string file = c.engine == "postgresql" ? inst.data_dir + "/postmaster.pid"
                                                : inst.run_dir + "/mariadbd.pid";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << pid << "\n" << inst.data_dir << "\n";
  }

  auto m = Build();
  ASSERT_TRUE(m);
  // A row left "stopping" follows its server, which ends a moment later.
  if (c.stored_status == std::string("stopping") && c.want_status == std::string("stopped")) {
    EXPECT_TRUE(velmora::testing::WaitUntil(
        [&] { return Get(*m, inst.id).status == "stopped"; }, std::chrono::seconds(10)));
  }
  domain::Instance got = Get(*m, inst.id);
  EXPECT_EQ(got.status, c.want_status);
  EXPECT_EQ(got.pid, c.want_pid == kStored ? inst.pid : resolve(c.want_pid));

  std::vector<std::string> want;
  for (std::string e : c.want_events) {
    for (size_t at; (at = e.find("ID")) != std::string::npos;) e.replace(at, 2, inst.id);
    want.push_back(e);
  }
  EXPECT_EQ(Rendered(), want);
}

INSTANTIATE_TEST_SUITE_P(Rows, RepairTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// A server that keeps no pid file (a Redis started before its configuration
// named one) is found by the pid it gives of itself when its adapter asks
// it, whatever the engine; a pid so given that names no server of ours is
// not adopted.
TEST_F(ManagerTest, RepairAdoptsOurServerByThePidItsAdapterIsTold) {
  const struct {
    std::shared_ptr<FakeRunner> runner;
    std::string engine;
    bool ours;
  } cases[] = {
      {redis_, "redis", true},
      {mariadb_, "mariadb", true},
      {redis_, "redis", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + (c.ours ? ", ours" : ", a stranger"));
    const std::int64_t ours = OurServer();
    ASSERT_GT(ours, 0);
    domain::Instance inst = Seed("told", c.engine, "stopped", 0, 0, server_ids_[ours]);
    c.runner->SetRunning(true);
    c.runner->SetReportedPid(c.ours ? ours : static_cast<std::int64_t>(::getpid()));
    auto m = Build();
    ASSERT_TRUE(m);
    domain::Instance got = Get(*m, inst.id);
    EXPECT_EQ(got.status, c.ours ? "running" : "stopped");
    EXPECT_EQ(got.pid, c.ours ? ours : 0);
    c.runner->SetReportedPid(std::nullopt);
    c.runner->SetRunning(false);
  }
}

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

// A pid file is what the server wrote: a small regular file. Whatever else
// stands in its place names no server, and the repair neither waits on it
// nor reads it whole. A link there is not followed, even to a file naming a
// live server of the instance's own.
TEST_F(ManagerTest, APidFileThatIsNoSmallRegularFileNamesNoServer) {
  using velmora::testing::Planted;
  struct Row {
    domain::Instance inst;
    std::string file;
    Planted what;
  };
  std::vector<Row> rows;
  std::vector<std::string> fifos;
  for (const std::string engine : {"postgresql", "mysql", "mariadb"}) {
    for (Planted what : velmora::testing::AllPlanted()) {
      const std::int64_t ours = OurServer();
      ASSERT_GT(ours, 0);
      domain::Instance inst = Seed("db", engine, "running", 0, 0, server_ids_[ours]);
      const std::string file = engine == "postgresql" ? inst.data_dir + "/postmaster.pid"
                               : engine == "mysql"    ? inst.run_dir + "/mysqld.pid"
                                                      : inst.run_dir + "/mariadbd.pid";
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      ASSERT_EQ(velmora::testing::Plant(what, file, fmt::format("{}\n{}\n", ours, inst.data_dir)),
                "");
      if (what == Planted::kFifo) fifos.push_back(file);
      rows.push_back({inst, file, what});
    }
  }
  for (auto& r : {pg_, mysql_, mariadb_}) r->SetRunning(true);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.inst.engine + " " + velmora::testing::PlantedName(row.what));
    std::optional<std::int64_t> pid = 1;
    velmora::testing::CallWithin(
        std::chrono::seconds(10), [&] { pid = PidFromPidFile(row.file); }, fifos);
    EXPECT_EQ(pid, std::nullopt);
  }

  std::unique_ptr<Manager> m;
  velmora::testing::CallWithin(
      std::chrono::seconds(30), [&] { m = Build(); }, fifos);
  ASSERT_TRUE(m);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.inst.engine + " " + velmora::testing::PlantedName(row.what));
    domain::Instance got = Get(*m, row.inst.id);
    EXPECT_EQ(got.status, "stopped");
    EXPECT_EQ(got.pid, 0);
  }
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

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;

// The repair runs behind construction: the manager answers readers that
// follow events at once, while readers that cannot (no shell yet) and every
// call that changes an instance wait for it.
TEST_F(ManagerTest, RepairRunsInTheBackgroundAndChangesWaitForIt) {
  auto held = Seed("held", "postgresql", "running", OurServer());
  std::mutex mu;
  std::condition_variable cv;
  bool probing = false, released = false;
  pg_->SetRunningFn([&](int, const domain::Instance&) {
    std::unique_lock lock(mu);
    probing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return false;  // ours, alive, but not answering
  });
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };

  auto built = New(MakeOptions(/*with_shell=*/false));
  ASSERT_TRUE(built);
  std::unique_ptr<Manager> m = std::move(*built);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return probing; }));
  }
  // Without a shell the list could not follow the repair's events: it waits.
  auto early_list = std::async(std::launch::async, [&] { return m->ListInstances(); });
  EXPECT_EQ(early_list.wait_for(200ms), std::future_status::timeout);
  auto stop = std::async(std::launch::async, [&] { return m->StopInstance(held.id); });
  m->SetContext(shell_);
  // With one it answers at once, from what is stored now.
  auto listed = m->ListInstances();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, "running");
  // The repair is held inside its probe, so the stop cannot have gone on.
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(pg_->Calls("Stop"), 0);

  release();
  ASSERT_TRUE(early_list.get());
  ASSERT_TRUE(stop.get());
  EXPECT_EQ(pg_->Calls("Stop"), 1);
  EXPECT_EQ(Get(*m, held.id).status, "stopped");
  // The repair's verdict went out as an event, before the stop's.
  EXPECT_EQ(Rendered(),
            (std::vector<std::string>{"instance:status [\"" + held.id + "\",\"error\"]",
                                      "instance:status [\"" + held.id + "\",\"stopping\"]",
                                      "instance:status [\"" + held.id + "\",\"stopped\"]"}));
}

}  // namespace
}  // namespace velmora::manager::testing
