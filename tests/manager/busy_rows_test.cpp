// Rows with something under way: stop-all touches only the rows that have a
// server to stop, however many others there are; calls on a row whose
// server is being stopped answer at once; a status the store refuses is
// shown meanwhile and never written back stale; a row the last run left
// "stopping" is followed as a stop follows its server.

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "manager/manager_fixture.h"
#include "support/engine_sandbox.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::WaitUntil;

// How long a call that must not wait behind another may take on a loaded
// machine; the stop it would wait behind here never ends by itself.
constexpr auto kAtOnce = 10s;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds every write to the store, as another program holding its lock does:
// each write then fails with "database is locked" after the busy timeout,
// while reads go on.
class StoreLock {
 public:
  StoreLock() {
    const std::string db = paths::Join({paths::AppDataRoot(), "velmora.db"});
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~StoreLock() { Release(); }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The status stored now, read past the manager.
std::string StoredStatus(const std::string& id) {
  auto st = store::Open(paths::AppDataRoot());
  if (!st) return "(" + st.error().Text() + ")";
  auto row = (*st)->GetInstance(id);
  (void)(*st)->Close();
  return row ? row->status : "(" + row.error().Text() + ")";
}

class BusyRows : public ManagerTest {
 protected:
  // A running MySQL row "db" whose server is a process of ours, answering
  // for as long as that process lives.
  domain::Instance SeedRunning() {
    const auto pid = static_cast<pid_t>(OurServer());
    mysql_->SetRunningFn([pid](int, const domain::Instance&) { return Alive(pid); });
    return Seed("db", "mysql", "running", pid);
  }

  // `n` stopped rows written at once, as many instances set up over time
  // leave them.
  void SeedStopped(int n) {
    ASSERT_TRUE(paths::EnsureDirectories());
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st) << st.error().Text();
    for (int k = 0; k < n; ++k) {
      const int id = ++seeded_;
      domain::Instance inst;
      inst.id = SeedId(id);
      inst.name = fmt::format("idle {}", k);
      inst.engine = "postgresql";
      inst.version = "1.0";
      inst.port = 20000 + id;
      inst.status = "stopped";
      const std::string dir = paths::InstancePath(inst.id);
      inst.data_dir = dir + "/data";
      inst.config_dir = dir + "/config";
      inst.log_dir = dir + "/logs";
      inst.run_dir = dir + "/run";
      inst.created_at = domain::Timestamp::FromUnix(1700000000 + id);
      ASSERT_TRUE((*st)->SaveInstance(inst));
    }
    (void)(*st)->Close();
  }
};

// With 1,000 stopped rows and 2 running, stop-all makes a task for, and
// locks, the 2 running rows only: with an end (a quit's) and without.
class StopAllWork : public BusyRows, public ::testing::WithParamInterface<bool> {};

TEST_P(StopAllWork, TouchesOnlyTheRowsWithAServer) {
  const bool with_end = GetParam();
  SeedStopped(1000);
  auto a = Seed("orders", "mysql", "running", OurServer());
  auto b = Seed("cache", "mariadb", "running", OurServer());
  mysql_->SetRunning(true);
  mariadb_->SetRunning(true);
  auto m = Build();
  ASSERT_TRUE(m);
  const WorkCounts before = m->Work();

  StopAllOutcome out = with_end ? m->StopAllWithResults(std::chrono::steady_clock::now() + 60s)
                                : m->StopAllWithResults();
  const WorkCounts after = m->Work();
  EXPECT_TRUE(out.status) << out.status.error().Text();
  EXPECT_EQ(out.results.size(), 2u);
  EXPECT_EQ(after.stop_tasks - before.stop_tasks, 2u);
  EXPECT_EQ(after.row_locks - before.row_locks, 2u);
  for (const auto& inst : {a, b}) {
    EXPECT_EQ(Get(*m, inst.id).status, "stopped") << inst.name;
    EXPECT_FALSE(Alive(static_cast<pid_t>(inst.pid))) << inst.name;
  }
  EXPECT_EQ(mysql_->Calls("Stop") + mariadb_->Calls("Stop"), 2);
  EXPECT_EQ(pg_->Calls("Stop") + redis_->Calls("Stop"), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, StopAllWork, ::testing::Bool(), [](const auto& info) {
  return info.param ? "WithAnEnd" : "WithoutAnEnd";
});

// While a stop waits on its server (here one that never finishes its stop
// until the test lets it), a start, a second stop and a delete of the row
// each answer at once with what is true, and change nothing; once the stop
// has ended, a start starts it again.
TEST_F(BusyRows, CallsOnARowBeingStoppedAnswerAtOnce) {
  auto inst = SeedRunning();
  const auto pid = static_cast<pid_t>(inst.pid);
  auto m = Build();
  ASSERT_TRUE(m);
  Gate saving;
  mysql_->SetStopFn([&](const domain::Instance&) {
    saving.Pass();
    return Status(Ok());
  });
  auto stop = std::async(std::launch::async, [&] { return m->StopInstance(inst.id); });
  ASSERT_TRUE(saving.WaitArrived());

  auto start = std::async(std::launch::async, [&] { return m->StartInstance(inst.id); });
  auto again = std::async(std::launch::async, [&] { return m->StopInstance(inst.id); });
  auto removal = std::async(std::launch::async, [&] { return m->DeleteInstance(inst.id); });
  const bool start_at_once = start.wait_for(kAtOnce) == std::future_status::ready;
  const bool again_at_once = again.wait_for(kAtOnce) == std::future_status::ready;
  const bool removal_at_once = removal.wait_for(kAtOnce) == std::future_status::ready;
  // Whatever they did, the calls are let go before anything is checked.
  saving.Open();
  EXPECT_TRUE(start_at_once) << "the start waited behind the stop";
  EXPECT_TRUE(again_at_once) << "the second stop waited behind the first";
  EXPECT_TRUE(removal_at_once) << "the delete waited behind the stop";
  Status started = start.get();
  Status stopped_again = again.get();
  Status removed = removal.get();
  ASSERT_TRUE(stop.get());

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "start db: the server is still saving its data on its way out; start it again once "
            "it has stopped");
  ASSERT_FALSE(stopped_again);
  EXPECT_EQ(stopped_again.error().Text(),
            "stop db: the server is still saving its data and will stop by itself");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text(),
            "stop before delete: stop db: the server is still saving its data and will stop by "
            "itself");
  EXPECT_EQ(mysql_->Calls("Stop"), 1);
  EXPECT_EQ(mysql_->Calls("Start"), 0);
  EXPECT_TRUE(std::filesystem::exists(paths::InstancePath(inst.id)));
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
  EXPECT_FALSE(Alive(pid));

  mysql_->SetRunning(true);  // the next server answers at once
  Status restarted = m->StartInstance(inst.id);
  ASSERT_TRUE(restarted) << restarted.error().Text();
  EXPECT_EQ(Get(*m, inst.id).status, "running");
  EXPECT_EQ(mysql_->Calls("Start"), 1);
  ASSERT_TRUE(m->StopInstance(inst.id));
}

// A stop whose statuses the store refuses still ends the server; while the
// store refuses, the row is listed as it now is, and once the store takes
// writes again it holds that too.
TEST_F(BusyRows, ARefusedStatusIsListedWhileTheStoreRefusesIt) {
  auto inst = SeedRunning();
  const auto pid = static_cast<pid_t>(inst.pid);
  auto m = Build();
  ASSERT_TRUE(m);
  StoreLock lock;
  Status stopped = m->StopInstance(inst.id);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Text().find("database is locked"), std::string::npos)
      << stopped.error().Text();
  EXPECT_FALSE(Alive(pid));

  auto listed = m->ListInstances();
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, "stopped");
  EXPECT_EQ((*listed)[0].pid, 0);
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");

  lock.Release();
  EXPECT_TRUE(WaitUntil([&] { return StoredStatus(inst.id) == "stopped"; }, 20s));
}

// A start whose "starting" the store refuses launches nothing and leaves
// the row as it was: listed so while the store refuses, and never written
// "starting" once it takes writes again, while a status refused earlier
// and still true (the stop's "stopped") is written.
TEST_F(BusyRows, ARefusedStartLeavesTheRowAsItWas) {
  auto inst = SeedRunning();
  auto m = Build();
  ASSERT_TRUE(m);
  StoreLock lock;
  ASSERT_FALSE(m->StopInstance(inst.id));
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");

  Status started = m->StartInstance(inst.id);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("database is locked"), std::string::npos)
      << started.error().Text();
  EXPECT_EQ(mysql_->Calls("Start"), 0);
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
  auto listed = m->ListInstances();
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].status, "stopped");

  lock.Release();
  EXPECT_TRUE(WaitUntil([&] { return StoredStatus(inst.id) == "stopped"; }, 20s));
  for (const auto& e : shell_->Events("instance:status")) {
    EXPECT_NE(e.args[1], "starting") << "a refused start was announced";
  }
}

// A row the last run left "stopping" over a server that then froze: the
// repair follows it as a stop would, and once it has done nothing for the
// stall limit ends it by force and tells so; meanwhile a start answers at
// once that the server is on its way out.
TEST_F(BusyRows, ARowLeftStoppingOverAFrozenServerIsEndedAndTold) {
  const auto pid = static_cast<pid_t>(OurServer());
  auto inst = Seed("db", "mysql", "stopping", pid);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::filesystem::create_directories(inst.log_dir);
  auto m = Build();  // the repair runs; its follow goes on in the background
  ASSERT_TRUE(m);
  EXPECT_TRUE(WaitUntil([&] { return Get(*m, inst.id).status == "stopped"; }, 20s))
      << Get(*m, inst.id).status;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, 10s));
  EXPECT_EQ(Get(*m, inst.id).pid, 0);
  const std::string reason =
      "stop db: server ended by force after 1 s without progress; changes since its last save "
      "may be lost";
  std::vector<std::string> told;
  for (const auto& e : shell_->Events("instance:error")) told.push_back(e.args[1]);
  EXPECT_EQ(told, std::vector<std::string>{reason});
  EXPECT_NE(ReadAll(inst.log_dir + "/velmora.log").find(reason), std::string::npos);
  EXPECT_EQ(StoredStatus(inst.id), "stopped");
}

// While the repair follows such a row, calls on it answer at once.
TEST_F(BusyRows, ARowLeftStoppingRefusesAStartAtOnceWhileFollowed) {
  const auto pid = static_cast<pid_t>(OurServer());
  auto inst = Seed("db", "mysql", "stopping", pid);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  Options o = MakeOptions();
  // Long enough for the calls below, short enough for the test.
  o.stall_limit = 5s;
  auto made = New(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  Manager& m = **made;
  m.WaitForRepair();
  auto start = std::async(std::launch::async, [&] { return m.StartInstance(inst.id); });
  ASSERT_EQ(start.wait_for(kAtOnce), std::future_status::ready);
  Status started = start.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "start db: the server is still saving its data on its way out; start it again once "
            "it has stopped");
  EXPECT_EQ(mysql_->Calls("Start"), 0);
  EXPECT_TRUE(WaitUntil([&] { return Get(m, inst.id).status == "stopped"; }, 30s));
  m.WaitForBackgroundTasks();
}

}  // namespace
}  // namespace velmora::manager::testing
