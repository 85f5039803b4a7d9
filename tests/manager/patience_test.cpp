// Servers at work are waited for, never ended for a clock's sake: a stop
// that gives up on a busy server leaves it to finish, a forced end is told
// everywhere it is seen, a start never ends a server that is still loading,
// and a row never says "running" over a server that has gone.

#include <signal.h>

#include <atomic>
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

std::vector<std::string> ErrorTexts(RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.Events("instance:error")) out.push_back(e.args[1].get<std::string>());
  return out;
}

// True once the process shows itself stopped ('T') in /proc/PID/stat.
bool Stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ManagerTest, AStopThatGivesUpOnABusyServerLeavesItToEndByItself) {
  const auto pid = static_cast<pid_t>(OurServer());
  auto inst = Seed("db", "mysql", "running", pid);
  mysql_->SetRunningFn([pid](int, const domain::Instance&) { return Alive(pid); });
  auto m = Build();
  mysql_->SetStopResult(Fail(Error(std::string(engines::kServerStillWorking))));

  Status stopped = m->StopInstance(inst.id);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(),
            "stop db: the server is still saving its data and will stop by itself");
  EXPECT_TRUE(Alive(pid)) << "a server still saving was ended";
  EXPECT_EQ(Get(*m, inst.id).status, "stopping");
  EXPECT_EQ(Get(*m, inst.id).pid, pid);
  // A start meanwhile neither ends it nor launches another.
  Status started = m->StartInstance(inst.id);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "start db: the server is still saving its data on its way out; start it again once "
            "it has stopped");
  EXPECT_EQ(mysql_->Calls("Start"), 0);
  EXPECT_EQ(mysql_->Calls("Stop"), 1);
  EXPECT_TRUE(Alive(pid));

  // Its save done, it goes: the row follows, with no error.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        domain::Instance now = Get(*m, inst.id);
        return now.status == "stopped" && now.pid == 0;
      },
      10s));
  EXPECT_TRUE(ErrorTexts(*shell_).empty());
}

TEST_F(ManagerTest, AForcedEndIsToldByTheResultTheEventAndTheLog) {
  const auto pid = static_cast<pid_t>(OurServer());
  auto inst = Seed("db", "mysql", "running", pid);
  mysql_->SetRunningFn([pid](int, const domain::Instance&) { return Alive(pid); });
  auto m = Build();
  mysql_->SetStopResult(Fail(Error(std::string(engines::kServerStalled))));
  std::filesystem::create_directories(inst.log_dir);

  StopAllOutcome out = m->StopAllWithResults();
  const std::string reason =
      "stop db: server ended by force after 1 s without progress; changes since its last save "
      "may be lost";
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_FALSE(out.results[0].success);
  EXPECT_EQ(out.results[0].error, reason);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "errors stopping instances: db (mysql): " + reason);
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
  EXPECT_EQ(Get(*m, inst.id).pid, 0);
  EXPECT_EQ(ErrorTexts(*shell_), std::vector<std::string>{reason});
  EXPECT_NE(ReadAll(inst.log_dir + "/velmora.log").find(reason), std::string::npos);
}

// Quits whose stop-all meets a row held by another operation.
class QuitStopAll : public ManagerTest {
 protected:
  // Holds the PostgreSQL row `held`, whose server of ours is `pid`, under
  // its lock: a start of it, from a row left "error", waits in its health
  // probe at `gate` until the test opens it.
  std::future<Status> HoldInAStart(Manager& m, Gate& gate, const domain::Instance& held,
                                   pid_t pid) {
    pg_->SetProbeFn([&gate](const domain::Instance&) {
      gate.Pass();
      return engines::Readiness::kDown;
    });
    WriteStatus(held.id, "error", pid);
    return std::async(std::launch::async, [&m, id = held.id] { return m.StartInstance(id); });
  }
};

// A stop-all with an end returns by then, even with a row held by another
// operation; the stop of that row goes on and ends its server afterwards.
TEST_F(QuitStopAll, ReturnsInTimeAndAsksEveryServerAtOnce) {
  const auto held_pid = static_cast<pid_t>(OurServer());
  auto held = Seed("held", "postgresql", "running", held_pid);
  const auto free_pid = static_cast<pid_t>(OurServer());
  auto free = Seed("free", "redis", "running", free_pid);
  pg_->SetRunningFn([held_pid](int, const domain::Instance&) { return Alive(held_pid); });
  redis_->SetRunningFn([free_pid](int, const domain::Instance&) { return Alive(free_pid); });
  auto m = Build();
  Gate gate;
  auto start = HoldInAStart(*m, gate, held, held_pid);
  ASSERT_TRUE(gate.WaitArrived());

  m->RefuseStarts();
  m->AskServersToStop();
  // Both servers heard it, the held one too (a sleeper ends on SIGTERM).
  EXPECT_TRUE(WaitUntil([&] { return !Alive(held_pid) && !Alive(free_pid); }, 5s));

  const auto began = std::chrono::steady_clock::now();
  StopAllOutcome out = m->StopAllWithResults(began + 1s);
  // The held start never ends by itself: any return is in time, and this
  // bound leaves a loaded machine room past the end given.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(out.still_stopping);
  bool held_told = false;
  for (const auto& r : out.results) {
    if (r.instance_id == held.id) {
      held_told = true;
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, "stop held: the server is still saving its data and will stop by itself");
    }
  }
  EXPECT_TRUE(held_told);
  EXPECT_EQ(Get(*m, free.id).status, "stopped");

  gate.Open();
  // The start launches nothing once the quit has begun.
  EXPECT_FALSE(start.get());
  EXPECT_EQ(pg_->Calls("Start"), 0);
  EXPECT_TRUE(WaitUntil([&] { return Get(*m, held.id).status == "stopped"; }, 10s));
}

// A frozen server whose stop cannot begin before a quit's stop-all gives up
// (its row held by another operation) is not left behind: it did no work
// the whole time, so it is ended as a stalled one is, and that is told.
TEST_F(QuitStopAll, EndsAFrozenServerItCouldNotReachInTime) {
  const auto pid = static_cast<pid_t>(OurServer());
  auto held = Seed("held", "postgresql", "running", pid);
  pg_->SetRunningFn([pid](int, const domain::Instance&) { return Alive(pid); });
  auto m = Build();
  Gate gate;
  auto start = HoldInAStart(*m, gate, held, pid);
  ASSERT_TRUE(gate.WaitArrived());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] { return Stopped(pid); }, 5s));

  m->RefuseStarts();
  m->AskServersToStop();  // a frozen server does not act on it
  StopAllOutcome out = m->StopAllWithResults(std::chrono::steady_clock::now() + 1500ms);
  const std::string reason =
      "stop held: server ended by force after 1 s without progress; changes since its last "
      "save may be lost";
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].error, reason);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, 5s));
  EXPECT_EQ(ErrorTexts(*shell_), std::vector<std::string>{reason});

  gate.Open();
  EXPECT_FALSE(start.get());
  EXPECT_TRUE(WaitUntil([&] { return Get(*m, held.id).status == "stopped"; }, 10s));
}

// The server a start launched is still loading its data when the health
// wait ends: the row stays "starting" with it, the call says why, and the
// watch makes it "running" once it answers.
TEST_F(ManagerTest, AStartWhoseServerIsStillLoadingIsFollowedToRunning) {
  auto inst = Seed("db", "redis", "stopped");
  auto m = Build();
  std::atomic<bool> loading{true};
  redis_->SetProbeFn([&](const domain::Instance&) {
    return loading ? engines::Readiness::kLoading : engines::Readiness::kReady;
  });
  redis_->SetRunningFn([&](int, const domain::Instance&) { return !loading; });

  Status started = m->StartInstance(inst.id);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "start db: instance db is still loading its data and will be running once it is "
            "ready");
  ASSERT_TRUE(redis_->LastServer());
  const auto pid = static_cast<pid_t>(redis_->LastServer()->Pid());
  EXPECT_EQ(Get(*m, inst.id).status, "starting");
  EXPECT_EQ(Get(*m, inst.id).pid, pid);

  // Start again while it loads: waited for, never ended or launched anew.
  started = m->StartInstance(inst.id);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("still loading its data"), std::string::npos);
  EXPECT_EQ(redis_->Calls("Stop"), 0);
  EXPECT_EQ(redis_->Calls("Start"), 1);
  EXPECT_TRUE(Alive(pid));

  loading = false;
  EXPECT_TRUE(WaitUntil([&] { return Get(*m, inst.id).status == "running"; }, 10s));
  EXPECT_EQ(Get(*m, inst.id).pid, pid);
  EXPECT_TRUE(ErrorTexts(*shell_).empty());
}

// A row that says "running" over a server that has gone (its "stopped"
// could not be stored) is started: a server is launched, not assumed.
TEST_F(ManagerTest, ARunningRowOverAServerThatHasGoneIsStartedAgain) {
  auto inst = Seed("db", "postgresql", "stopped");
  auto m = Build();
  pg_->SetRunning(true);
  ASSERT_TRUE(m->StartInstance(inst.id));
  const std::int64_t first = Get(*m, inst.id).pid;
  ASSERT_TRUE(pg_->LastServer());
  ASSERT_TRUE(pg_->LastServer()->SignalGroup(SIGKILL));
  ASSERT_TRUE(pg_->LastServer()->Wait());
  // Behind the manager's back, as a failed status write leaves it.
  WriteStatus(inst.id, "running", first);

  Status again = m->StartInstance(inst.id);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(pg_->Calls("Start"), 2);
  domain::Instance now = Get(*m, inst.id);
  EXPECT_EQ(now.status, "running");
  EXPECT_NE(now.pid, first);
  EXPECT_TRUE(Alive(static_cast<pid_t>(now.pid)));
}

}  // namespace
}  // namespace velmora::manager::testing
