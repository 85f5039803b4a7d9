// Starting and stopping against fake adapters and the fake clock: every
// transition of the status machine, its events and its error texts.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "manager/manager_fixture.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;

std::string Status_(const std::string& id, const std::string& st) {
  return "instance:status [\"" + id + "\",\"" + st + "\"]";
}

std::vector<std::string> StatusEvents(RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.Events("instance:status")) out.push_back(e.args[1].get<std::string>());
  return out;
}

TEST_F(ManagerTest, StartOfARunningInstanceDoesNothing) {
  const std::int64_t server = OurServer();
  auto inst = Seed("db", "postgresql", "running", server);
  pg_->SetRunning(true);
  auto m = Build();
  int probes = pg_->Calls("IsRunning");
  ASSERT_TRUE(m->StartInstance(inst.id));
  EXPECT_EQ(pg_->Calls("IsRunning"), probes);
  EXPECT_EQ(pg_->Calls("Start"), 0);
  EXPECT_TRUE(shell_->Events().empty());
  EXPECT_EQ(Get(*m, inst.id).pid, server);
}

TEST_F(ManagerTest, StartWaitsForHealthAndStoresTheServerPid) {
  auto inst = Seed("db", "postgresql", "stopped");
  auto m = Build();
  const int before = pg_->Calls("IsRunning");  // the repair's probe
  pg_->SetRunningFn([before](int call, const domain::Instance&) { return call - before >= 3; });
  ASSERT_TRUE(m->StartInstance(inst.id));
  EXPECT_EQ(StatusEvents(*shell_), (std::vector<std::string>{"starting", "running"}));
  auto server = pg_->LastServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(Get(*m, inst.id).pid, server->Pid());
  EXPECT_EQ(Get(*m, inst.id).status, "running");
  EXPECT_EQ(pg_->Calls("IsRunning") - before, 3);
  // None before the first probe, and short ones while a quick server is due.
  EXPECT_EQ(clock_->Sleeps(), (std::vector<std::chrono::milliseconds>{2ms, 2ms}));
}

TEST_F(ManagerTest, StartTimesOutAfterFifteenSecondsAndLeavesTheServerRunning) {
  auto inst = Seed("slow db", "redis", "stopped");
  auto m = Build();
  // The health wait's probes, told apart from those of the watch that
  // follows the server once the wait is over.
  std::atomic<int> probes = 0;
  redis_->SetRunningFn([&probes, start = std::this_thread::get_id()](int, const domain::Instance&) {
    if (std::this_thread::get_id() == start) ++probes;
    return false;
  });
  auto s = m->StartInstance(inst.id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "instance slow db did not become ready within timeout");
  // The pauses grow from 2 ms to 10 ms and never shrink; a probe follows
  // every pause that ends before the deadline, and none after it.
  const auto pauses = clock_->Sleeps();
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.front(), 2ms);
  EXPECT_EQ(pauses.back(), 10ms);
  EXPECT_TRUE(std::is_sorted(pauses.begin(), pauses.end()));
  EXPECT_EQ(*std::max_element(pauses.begin(), pauses.end()), 10ms);
  EXPECT_LT(clock_->Slept() - pauses.back(), 15s);
  EXPECT_GE(clock_->Slept(), 15s);
  EXPECT_EQ(probes.load(), static_cast<int>(pauses.size()));
  auto server = redis_->LastServer();
  ASSERT_TRUE(server);
  EXPECT_TRUE(Alive(server->Pid()));
  domain::Instance got = Get(*m, inst.id);
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(got.pid, server->Pid());
  EXPECT_EQ(StatusEvents(*shell_), (std::vector<std::string>{"starting", "error"}));

  // It counts as active: stop-all reaches it.
  redis_->SetStopFn([server](const domain::Instance&) {
    (void)server->Signal(SIGKILL);
    (void)server->Wait();
    return Ok();
  });
  auto out = m->StopAllWithResults();
  ASSERT_TRUE(out.status);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].instance_id, inst.id);
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
}

// A server that exits during the health wait fails the start at once, with
// its exit status and what it logged on the way out, whether or not
// something else answers on its port meanwhile.
class ServerExitsAtStart : public ManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerExitsAtStart, FailsAtOnceWithTheExitStatusAndItsLog) {
  const bool port_answers = GetParam();
  auto inst = Seed("db", "postgresql", "stopped");
  auto m = Build();
  std::filesystem::create_directories(inst.log_dir);
  std::ofstream(inst.log_dir + "/server.log") << "an earlier run's line\n";
  pg_->SetServerExits(1, "FATAL:  data directory has invalid permissions");
  pg_->SetRunning(port_answers);

  auto s = m->StartInstance(inst.id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "start db: server exited with exit status 1\n"
            "FATAL:  data directory has invalid permissions");
  EXPECT_LT(clock_->Slept(), 1s) << "no waiting for the deadline";
  domain::Instance got = Get(*m, inst.id);
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(got.pid, 0);
  EXPECT_EQ(StatusEvents(*shell_), (std::vector<std::string>{"starting", "error"}));
}

INSTANTIATE_TEST_SUITE_P(PortSilentOrAnswering, ServerExitsAtStart, ::testing::Bool());

struct StartCase {
  const char* label;
  std::string from;
  bool installed;
  Status download;
  Status port;
  Status start;
  std::vector<std::string> want_statuses;
  std::string want_final;
  std::string want_error;  // empty: success
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class StartTable : public ManagerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTable, WalksTheStatusMachine) {
  const StartCase& c = GetParam();
  auto inst = Seed("db", "postgresql", c.from);
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"1.0"}));
  pg_->SetInstalled(c.installed);
  download_->SetResult(c.download);
  pg_->SetPortResult(c.port);
  pg_->SetStartResult(c.start);
  pg_->SetRunning(true);

  Status s = m->StartInstance(inst.id);
  if (c.want_error.empty()) {
    EXPECT_TRUE(s) << s.error().Text();
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want_error);
  }
  EXPECT_EQ(StatusEvents(*shell_), c.want_statuses);
  EXPECT_EQ(Get(*m, inst.id).status, c.want_final);
  if (c.want_final != "running") {
    EXPECT_EQ(Get(*m, inst.id).pid, 0);
  }
  EXPECT_EQ(download_->Calls().size(), c.installed ? 0u : 1u);
}

std::vector<StartCase> StartCases() {
  Status ok = Ok();
  Status busy = Fail(Error("port 20001 is already in use"));
  Status no_exec = Fail(Error("start postgres: fork/exec /x: no such file or directory"));
  Status net = Fail(Error("download: request failed: connection refused"));
  return {
      {"installed_healthy", "stopped", true, ok, ok, ok, {"starting", "running"}, "running", ""},
      {"from_error", "error", true, ok, ok, ok, {"starting", "running"}, "running", ""},
      {"missing_engine_downloaded",
       "stopped",
       false,
       ok,
       ok,
       ok,
       {"downloading", "starting", "running"},
       "running",
       ""},
      {"download_fails",
       "stopped",
       false,
       net,
       ok,
       ok,
       {"downloading", "error"},
       "error",
       "download postgresql 1.0: download: request failed: connection refused"},
      {"port_busy_nothing_downloaded",
       "stopped",
       true,
       ok,
       busy,
       ok,
       {},
       "stopped",
       "port conflict: port 20001 is already in use"},
      {"port_busy_after_download",
       "stopped",
       false,
       ok,
       busy,
       ok,
       {"downloading", "error"},
       "error",
       "port conflict: port 20001 is already in use"},
      {"launch_fails",
       "stopped",
       true,
       ok,
       ok,
       no_exec,
       {"starting", "error"},
       "error",
       "start db: start postgres: fork/exec /x: no such file or directory"},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, StartTable, ::testing::ValuesIn(StartCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ManagerTest, StartAndStopReportMissingRowsAndUnknownEngines) {
  auto odd = Seed("odd", "nosuch", "stopped");
  auto odd_running = Seed("odd2", "nosuch", "error", 5);
  auto m = Build();
  for (auto op : {&Manager::StartInstance, &Manager::StopInstance}) {
    auto missing = (m.get()->*op)("no-such-id");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "sql: no rows in result set");
  }
  auto s = m->StartInstance(odd.id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unknown engine: nosuch");
  s = m->StopInstance(odd_running.id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unknown engine: nosuch");
  EXPECT_EQ(Get(*m, odd_running.id).status, "error");
  EXPECT_TRUE(shell_->Events().empty());
}

TEST_F(ManagerTest, StopOfAStoppedInstanceDoesNothing) {
  auto inst = Seed("db", "redis", "stopped");
  auto m = Build();
  ASSERT_TRUE(m->StopInstance(inst.id));
  EXPECT_EQ(redis_->Calls("Stop"), 0);
  EXPECT_TRUE(shell_->Events().empty());
}

TEST_F(ManagerTest, GracefulStopEndsStoppedWithPidZero) {
  const std::int64_t server = OurServer();
  auto inst = Seed("db", "redis", "running", server);
  redis_->SetRunning(true);
  auto m = Build();
  ASSERT_TRUE(m->StopInstance(inst.id));
  EXPECT_EQ(redis_->Calls("Stop"), 1);
  EXPECT_FALSE(Alive(static_cast<pid_t>(server)));
  EXPECT_EQ(Rendered(),
            (std::vector<std::string>{Status_(inst.id, "stopping"), Status_(inst.id, "stopped")}));
  EXPECT_EQ(Get(*m, inst.id).pid, 0);
}

TEST_F(ManagerTest, FailedStopOfAServerThatIsGoneEndsStopped) {
  auto inst = Seed("db", "postgresql", "error", 0);
  auto m = Build();
  pg_->SetStopResult(Fail(Error("pg_ctl stop: boom (exit status 1)")));
  pg_->SetRunning(false);
  ASSERT_TRUE(m->StopInstance(inst.id));
  EXPECT_EQ(StatusEvents(*shell_), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
}

TEST_F(ManagerTest, FailedStopKillsOurServerByPid) {
  const auto pid = static_cast<pid_t>(OurServer());
  auto inst = Seed("db", "mysql", "running", pid);
  mysql_->SetRunningFn([pid](int, const domain::Instance&) { return Alive(pid); });
  auto m = Build();
  mysql_->SetStopResult(Fail(Error("mysqladmin shutdown: x (exit status 1)")));
  // Killed, and the call says so: what the server had not saved may be lost.
  Status stopped = m->StopInstance(inst.id);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kEndedByForce)) << stopped.error().Text();
  EXPECT_EQ(stopped.error().Text(),
            "stop db: server ended by force after 1 s without progress; changes since its last "
            "save may be lost");
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(StatusEvents(*shell_), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_EQ(Get(*m, inst.id).pid, 0);
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
}

// A stored "running" instance with no server of ours ends "stopped" without
// any shutdown command or signal, whatever answers on its port and whoever
// holds its stored pid now.
TEST_F(ManagerTest, StopNeverTouchesAServerThatIsNotOurs) {
  // A live process outside the engines folder.
  auto stranger = SpawnSleeper("/bin/sleep");
  ASSERT_TRUE(stranger);
  const pid_t pid = stranger->Pid();
  // From the engines folder, but naming no instance's folder.
  auto client = SpawnSleeper(EngineSleepBinary());
  ASSERT_TRUE(client);
  const pid_t client_pid = client->Pid();
  auto other = SpawnSleeper(EngineSleepBinary(), paths::InstancePath("other") + "/config");
  ASSERT_TRUE(other);
  struct Case {
    const char* label;
    std::int64_t stored_pid;
    bool stop_fails;
  } cases[] = {{"stranger's pid", pid, false},
               {"stranger's pid, a stop would fail", pid, true},
               {"no pid", 0, true},
               {"another instance's server", other->Pid(), false},
               {"a client run from the engines folder", client_pid, false}};
  auto m = Build();
  mysql_->SetRunning(true);  // something answers on every port
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto inst = Seed("db", "mysql", "running", c.stored_pid);
    shell_->Clear();
    mysql_->SetStopResult(c.stop_fails ? Status(Fail(Error("mysqladmin shutdown: x"))) : Ok());
    ASSERT_TRUE(m->StopInstance(inst.id));
    EXPECT_EQ(mysql_->Calls("Stop"), 0);
    EXPECT_TRUE(Alive(static_cast<pid_t>(c.stored_pid > 0 ? c.stored_pid : pid)));
    EXPECT_TRUE(Alive(pid));
    EXPECT_TRUE(Alive(client_pid));
    EXPECT_EQ(StatusEvents(*shell_), (std::vector<std::string>{"stopping", "stopped"}));
    EXPECT_EQ(Get(*m, inst.id).pid, 0);
  }
}

// A server of ours behind a row in "error" (a health wait that ran out) is
// taken back by Start when it answers, not met with "port in use".
TEST_F(ManagerTest, StartTakesBackOurAnsweringServerBehindAnError) {
  auto m = Build();  // first: the start-up repair would end the server
  const std::int64_t server = OurServer();
  auto inst = Seed("db", "postgresql", "error", server);
  pg_->SetRunning(true);
  pg_->SetPortResult(Fail(Error("port 5432 is already in use")));
  Status started = m->StartInstance(inst.id);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(pg_->Calls("Start"), 0);
  EXPECT_EQ(Get(*m, inst.id).status, "running");
  EXPECT_EQ(Get(*m, inst.id).pid, server);
  EXPECT_TRUE(Alive(static_cast<pid_t>(server)));
}

// A server that refused to stop to keep its data is not killed: the stop
// fails with its reason and the row stays "running" with its pid.
TEST_F(ManagerTest, ARefusedStopIsNotFollowedByAKill) {
  const std::int64_t server = OurServer();
  auto inst = Seed("cache", "redis", "running", server);
  redis_->SetRunning(true);
  redis_->SetStopResult(Fail(Wrapf(Error(std::string(engines::kStopRefused)),
                                   "redis kept running: no space left on device")));
  auto m = Build();
  auto stopped = m->StopInstance(inst.id);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "stop cache: redis kept running: no space left on device");
  EXPECT_TRUE(Alive(static_cast<pid_t>(server)));
  EXPECT_EQ(Get(*m, inst.id).status, "running");
  EXPECT_EQ(Get(*m, inst.id).pid, server);
  EXPECT_EQ(StatusEvents(*shell_), (std::vector<std::string>{"stopping", "running"}));
}

// Another connection holds the store's write lock until released.
class StoreWriteLock {
 public:
  void Take() {
    std::string db = paths::Join({paths::AppDataRoot(), "velmora.db"});
    ASSERT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~StoreWriteLock() { Release(); }

 private:
  sqlite3* db_ = nullptr;
};

// A launched server whose status cannot be stored would run unknown to the
// app: the start ends it and fails with the store's reason.
TEST_F(ManagerTest, AStartWhoseServerCannotBeRecordedEndsIt) {
  auto inst = Seed("db", "postgresql", "stopped");
  auto m = Build();
  StoreWriteLock lock;
  pg_->SetStartedFn([&](const domain::Instance&) { lock.Take(); });
  pg_->SetStopFn([&](const domain::Instance&) {
    lock.Release();
    return Ok();
  });
  auto started = m->StartInstance(inst.id);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "start db: save status \"starting\": database is locked");
  ASSERT_TRUE(pg_->LastServer());
  EXPECT_FALSE(Alive(pg_->LastServer()->Pid()));
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
}

// A store that cannot be written (locked by another program, a full disk)
// keeps no server running: the stop ends it, then fails with the reason.
TEST_F(ManagerTest, AStopThatCannotStoreItsStatusStillEndsTheServer) {
  const std::int64_t server = OurServer();
  auto inst = Seed("cache", "redis", "running", server);
  redis_->SetRunning(true);
  auto m = Build();
  StoreWriteLock lock;
  lock.Take();
  auto stopped = m->StopInstance(inst.id);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "stop cache: save status \"stopping\": database is locked");
  EXPECT_EQ(redis_->Calls("Stop"), 1);
  EXPECT_FALSE(Alive(static_cast<pid_t>(server)));
  lock.Release();
  // Nothing of ours is left behind the row, so the next stop only records it.
  ASSERT_TRUE(m->StopInstance(inst.id));
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
}

// "Cancel and remove" on a row whose start waits for its engine's download
// acts at once; the start, when the download ends, finds the row gone and
// launches nothing.
TEST_F(ManagerTest, ADeleteDuringAStartsDownloadActsAtOnce) {
  auto inst = Seed("db", "postgresql", "stopped");
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"1.0"}));
  pg_->SetInstalled(false);
  pg_->SetRunning(true);
  download_->Hold();
  auto start = std::async(std::launch::async, [&] { return m->StartInstance(inst.id); });
  ASSERT_TRUE(download_->WaitStarted(1));
  auto removal = std::async(std::launch::async, [&] { return m->DeleteInstance(inst.id); });
  const bool removed_at_once = removal.wait_for(10s) == std::future_status::ready;
  download_->Release();
  EXPECT_TRUE(removed_at_once) << "the delete waited for the download";
  EXPECT_TRUE(removal.get());
  Status started = start.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "start db: cancelled while its engine was downloading");
  EXPECT_EQ(pg_->Calls("Start"), 0);
  EXPECT_FALSE(std::filesystem::exists(paths::InstancePath(inst.id)));
}

// Stop-all decides on each row under its lock: a start that has read its
// row "stopped" but not yet written "starting" is waited for, and its
// server stopped with the rest.
TEST_F(ManagerTest, StopAllStopsTheServerOfAStartUnderWay) {
  auto inst = Seed("db", "postgresql", "stopped");
  auto m = Build();
  pg_->SetRunning(true);
  Gate gate;
  pg_->SetPortFn([&](std::int64_t) {
    gate.Pass();
    return Status(Ok());
  });
  auto start = std::async(std::launch::async, [&] { return m->StartInstance(inst.id); });
  ASSERT_TRUE(gate.WaitArrived());
  auto stop_all = std::async(std::launch::async, [&] { return m->StopAllWithResults(); });
  // Given the time to list the rows (and, unsound, to pass this one over)
  // before the start goes on.
  (void)stop_all.wait_for(1s);
  gate.Open();
  ASSERT_TRUE(start.get());
  StopAllOutcome out = stop_all.get();
  EXPECT_TRUE(out.status);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].instance_id, inst.id);
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
  ASSERT_TRUE(pg_->LastServer());
  EXPECT_FALSE(Alive(pg_->LastServer()->Pid()));
}

// Once the application quits, no start launches a server: not a new one,
// and not one that was waiting for its engine while stop-all went by.
TEST_F(ManagerTest, AfterStartsAreRefusedNoServerIsLaunched) {
  auto waiting = Seed("waiting", "postgresql", "stopped");
  auto later = Seed("later", "redis", "stopped");
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"1.0"}));
  pg_->SetInstalled(false);
  pg_->SetRunning(true);
  redis_->SetRunning(true);
  download_->Hold();
  auto start = std::async(std::launch::async, [&] { return m->StartInstance(waiting.id); });
  ASSERT_TRUE(download_->WaitStarted(1));
  m->RefuseStarts();
  EXPECT_TRUE(m->StopAllWithResults().results.empty());
  download_->Release();
  Status started = start.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "start waiting: the application is quitting");
  EXPECT_EQ(Get(*m, waiting.id).status, "stopped");
  Status refused = m->StartInstance(later.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "start later: the application is quitting");
  EXPECT_EQ(pg_->Calls("Start") + redis_->Calls("Start"), 0);
}

TEST_F(ManagerTest, StartAllGoesInOrderAndJoinsFailures) {
  auto a = Seed("first", "postgresql", "stopped");
  auto b = Seed("second", "redis", "error");
  auto c = Seed("third", "mysql", "stopped");
  auto d = Seed("up", "mariadb", "running", OurServer());  // neither stopped nor failed: left alone
  for (auto& r : {pg_, redis_, mysql_, mariadb_}) r->SetRunning(true);
  auto m = Build();
  redis_->SetStartResult(Fail(Error("start redis-server: boom")));
  auto s = m->StartAll();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "errors starting instances: second: start second: start redis-server: boom");
  EXPECT_EQ(Get(*m, a.id).status, "running");
  EXPECT_EQ(Get(*m, b.id).status, "error");
  EXPECT_EQ(Get(*m, c.id).status, "running");
  EXPECT_EQ(Get(*m, d.id).status, "running");
  EXPECT_EQ(mariadb_->Calls("Start"), 0);
  std::vector<std::string> order;
  for (const auto& e : shell_->Events("instance:status")) order.push_back(e.args[0]);
  EXPECT_EQ(order, (std::vector<std::string>{a.id, a.id, b.id, b.id, c.id, c.id}));
}

TEST_F(ManagerTest, StopAllWithNothingActiveIsEmpty) {
  Seed("idle", "postgresql", "stopped");
  Seed("failed", "redis", "error", 0);
  auto m = Build();
  ::testing::internal::CaptureStderr();
  auto out = m->StopAllWithResults();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.status);
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(err, "");
  EXPECT_EQ(redis_->Calls("Stop"), 0);
}

TEST_F(ManagerTest, StopAllStopsInParallelAndReportsEachResult) {
  auto a = Seed("alpha", "postgresql", "running", OurServer());
  auto d = Seed("delta", "redis", "starting", OurServer());
  auto c = Seed("gamma", "mysql", "stopping", OurServer());
  auto b = Seed("beta", "nosuch", "error", OurServer());  // no adapter: its stop fails
  for (auto& r : {pg_, redis_, mysql_, mariadb_}) r->SetRunning(true);
  auto m = Build();
  // After the repair the first three are "running"; beta stays "error".
  // Each of their stops waits until all three have begun: stops run one
  // after another would never meet, and each would give up after 10 s.
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  std::atomic<int> met{0};
  auto slow = [&](const domain::Instance&) {
    std::unique_lock lock(mu);
    ++begun;
    cv.notify_all();
    if (cv.wait_for(lock, 10s, [&] { return begun == 3; })) ++met;
    return Status(Ok());
  };
  pg_->SetStopFn(slow);
  mysql_->SetStopFn(slow);
  redis_->SetStopFn(slow);

  ::testing::internal::CaptureStderr();
  auto out = m->StopAllWithResults();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(met.load(), 3);  // the three stops ran side by side
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(),
            "errors stopping instances: beta (nosuch): unknown engine: nosuch");
  ASSERT_EQ(out.results.size(), 4u);
  int failed = 0;
  for (const auto& r : out.results) {
    nlohmann::ordered_json j = r;
    if (r.instance_id == b.id) {
      ++failed;
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, "unknown engine: nosuch");
      EXPECT_EQ(j.dump(), "{\"instance_id\":\"" + b.id +
                              "\",\"name\":\"beta\",\"engine\":\"nosuch\",\"success\":false,"
                              "\"error\":\"unknown engine: nosuch\"}");
    } else {
      EXPECT_TRUE(r.success);
      EXPECT_FALSE(j.contains("error"));
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_NE(err.find("INFO: instance alpha (postgresql) stopped successfully\n"),
            std::string::npos);
  EXPECT_NE(err.find("INFO: instance gamma (mysql) stopped successfully\n"), std::string::npos);
  EXPECT_NE(err.find("INFO: instance delta (redis) stopped successfully\n"), std::string::npos);
  EXPECT_NE(err.find("ERROR: instance beta (nosuch) failed to stop: unknown engine: nosuch\n"),
            std::string::npos);
  for (const auto& inst : {a, c, d}) {
    EXPECT_EQ(Get(*m, inst.id).status, "stopped") << inst.name;
    EXPECT_FALSE(Alive(static_cast<pid_t>(inst.pid))) << inst.name;
  }
  EXPECT_EQ(Get(*m, b.id).status, "error");
  EXPECT_EQ(redis_->Calls("Stop"), 1);
}

}  // namespace
}  // namespace velmora::manager::testing
