// What the manager believes about its servers between calls, against fake
// adapters: a server that ends without a stop of ours is seen, a start that
// ran out of time is followed to its end either way, and a pid file that
// names somebody else's process is never taken for this instance's server.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manager/manager_fixture.h"
#include "support/engine_sandbox.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::WaitUntil;

// How long the row may take to follow its server.
constexpr auto kFollow = 2s;

std::vector<std::string> StatusesOf(RecordingShell& shell, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : shell.Events("instance:status")) {
    if (e.args[0] == id) out.push_back(e.args[1].get<std::string>());
  }
  return out;
}

std::vector<std::string> ErrorsOf(RecordingShell& shell, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : shell.Events("instance:error")) {
    if (e.args[0] == id) out.push_back(e.args[1].get<std::string>());
  }
  return out;
}

class WatchTest : public ManagerTest {
 protected:
  // True once the row reads `status` with `pid`, within the limit.
  bool RowBecomes(Manager& m, const std::string& id, const std::string& status, std::int64_t pid,
                  std::chrono::milliseconds limit = kFollow) {
    return WaitUntil(
        [&] {
          auto got = m.GetInstance(id);
          return got && got->status == status && got->pid == pid;
        },
        limit);
  }
};

// However the server came to be ours (launched by this start, taken back by
// a start, adopted by the start-up repair), its end without a stop of ours
// turns the row "error" with pid 0 and says how it ended, and the next start
// starts it again.
TEST_F(WatchTest, AServerThatEndsUnaskedIsSeenAndTheNextStartStartsIt) {
  struct Case {
    std::string label;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"launched", "server exited unexpectedly (signal 9); see its log"},
      {"taken back by a start", "server exited unexpectedly; see its log"},
      {"adopted by the repair", "server exited unexpectedly; see its log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    shell_->Clear();
    domain::Instance inst;
    std::int64_t server = 0;
    if (c.label == "launched") {
      inst = Seed("db", "redis", "stopped");
    } else {
      server = OurServer();
      inst =
          Seed("db", "redis", c.label == "adopted by the repair" ? "running" : "stopped", server);
    }
    // The server to take back does not answer yet when the repair looks, so
    // the repair leaves its "stopped" row alone.
    redis_->SetRunning(c.label != "taken back by a start");
    auto m = Build();
    ASSERT_TRUE(m);
    if (c.label == "taken back by a start") {
      ASSERT_EQ(Get(*m, inst.id).status, "stopped");
      redis_->SetRunning(true);
      const int launches = redis_->Calls("Start");
      ASSERT_TRUE(m->StartInstance(inst.id));
      ASSERT_EQ(redis_->Calls("Start"), launches);
    }
    if (c.label == "launched") {
      ASSERT_TRUE(m->StartInstance(inst.id));
      server = redis_->LastServer()->Pid();
    }
    ASSERT_EQ(Get(*m, inst.id).status, "running");
    ASSERT_EQ(Get(*m, inst.id).pid, server);
    const int starts = redis_->Calls("Start");
    shell_->Clear();

    ASSERT_EQ(::kill(static_cast<pid_t>(server), SIGKILL), 0);
    EXPECT_TRUE(RowBecomes(*m, inst.id, "error", 0)) << Get(*m, inst.id).status;
    EXPECT_TRUE(WaitUntil([&] { return !ErrorsOf(*shell_, inst.id).empty(); }, kFollow));
    EXPECT_EQ(StatusesOf(*shell_, inst.id), std::vector<std::string>{"error"});
    EXPECT_EQ(ErrorsOf(*shell_, inst.id), std::vector<std::string>{c.reason});

    ASSERT_TRUE(m->StartInstance(inst.id));
    EXPECT_EQ(redis_->Calls("Start"), starts + 1);
    EXPECT_EQ(Get(*m, inst.id).status, "running");
    EXPECT_EQ(Get(*m, inst.id).pid, redis_->LastServer()->Pid());
    ASSERT_TRUE(m->StopInstance(inst.id));
  }
}

// A stop of ours, of one instance or of all, ends the server without any
// "error": the watch never takes our own stop for a crash.
TEST_F(WatchTest, OurOwnStopsAreNotCrashes) {
  auto one = Seed("one", "postgresql", "stopped");
  auto two = Seed("two", "mariadb", "stopped");
  pg_->SetRunning(true);
  mariadb_->SetRunning(true);
  // The stop returns once the server has gone, as a real one does.
  for (auto& r : {pg_, mariadb_}) {
    r->SetStopFn([](const domain::Instance& inst) {
      engines::ExitWatch gone(inst.pid);
      engines::SignalEngineServer(inst.pid, SIGKILL);
      (void)gone.WaitExit(5s);
      return Ok();
    });
  }
  auto m = Build();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(m->StartInstance(one.id));
    ASSERT_TRUE(m->StartInstance(two.id));
    const auto pid = Get(*m, one.id).pid;
    ASSERT_TRUE(m->StopInstance(one.id));
    EXPECT_FALSE(Alive(static_cast<pid_t>(pid)));
    ASSERT_TRUE(m->StopAll());
  }
  // Whatever a late watch would do, it would have done it by now.
  ASSERT_TRUE(m->StartInstance(one.id));
  ASSERT_TRUE(m->StopInstance(one.id));
  for (const auto& inst : {one, two}) {
    EXPECT_EQ(Get(*m, inst.id).status, "stopped");
    EXPECT_TRUE(ErrorsOf(*shell_, inst.id).empty());
    for (const std::string& s : StatusesOf(*shell_, inst.id)) EXPECT_NE(s, "error");
  }
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Once the manager is closed its watches are gone, threads and all, though
// its servers run on; a server that ends afterwards changes nothing.
TEST_F(WatchTest, WatchesEndWithTheManager) {
  std::vector<domain::Instance> rows;
  for (const char* name : {"a", "b", "c"}) rows.push_back(Seed(name, "redis", "stopped"));
  redis_->SetRunning(true);
  const size_t threads = ThreadsOfThisProcess();
  auto m = Build();
  for (const auto& inst : rows) ASSERT_TRUE(m->StartInstance(inst.id));
  const auto server = redis_->LastServer();
  ASSERT_TRUE(m->Close());
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
  EXPECT_TRUE(Alive(server->Pid()));
  shell_->Clear();
  ASSERT_TRUE(server->Signal(SIGKILL));
  ASSERT_TRUE(server->Wait());
  m.reset();
  EXPECT_TRUE(shell_->Events().empty());
  auto st = store::Open(paths::AppDataRoot());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->GetInstance(rows.back().id)->status, "running");
  (void)(*st)->Close();
}

// A start that ran out of time leaves "error" over a live server; the row
// follows that server: "running" once it answers, and pid 0 once it is
// gone (then still "error", with the reason sent).
TEST_F(WatchTest, AStartThatRanOutOfTimeIsFollowedToItsEnd) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers late" : "exits");
    shell_->Clear();
    auto inst = Seed("slow", "postgresql", "stopped");
    pg_->SetRunning(false);
    auto m = Build();
    auto s = m->StartInstance(inst.id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "instance slow did not become ready within timeout");
    auto server = pg_->LastServer();
    ASSERT_TRUE(server);
    EXPECT_EQ(Get(*m, inst.id).status, "error");
    EXPECT_EQ(Get(*m, inst.id).pid, server->Pid());

    if (answers) {
      pg_->SetRunning(true);
      EXPECT_TRUE(RowBecomes(*m, inst.id, "running", server->Pid()));
      EXPECT_EQ(StatusesOf(*shell_, inst.id),
                (std::vector<std::string>{"starting", "error", "running"}));
      // From then on it is watched as any running server.
      ASSERT_TRUE(server->Signal(SIGKILL));
      EXPECT_TRUE(RowBecomes(*m, inst.id, "error", 0));
      EXPECT_TRUE(WaitUntil([&] { return !ErrorsOf(*shell_, inst.id).empty(); }, kFollow));
      EXPECT_EQ(StatusesOf(*shell_, inst.id),
                (std::vector<std::string>{"starting", "error", "running", "error"}));
    } else {
      ASSERT_TRUE(server->Signal(SIGKILL));
      EXPECT_TRUE(RowBecomes(*m, inst.id, "error", 0));
      EXPECT_TRUE(WaitUntil([&] { return !ErrorsOf(*shell_, inst.id).empty(); }, kFollow));
      EXPECT_EQ(StatusesOf(*shell_, inst.id), (std::vector<std::string>{"starting", "error"}));
    }
    EXPECT_EQ(ErrorsOf(*shell_, inst.id),
              std::vector<std::string>{"server exited unexpectedly (signal 9); see its log"});
  }
}

// The pid file of every engine that keeps one, left by a server killed hard,
// names a number since given to another instance's live server: no stop,
// start, stop-all or delete of the dead row touches that server.
TEST_F(WatchTest, APidFileNamingAnotherInstancesServerIsNotOurs) {
  // The server of an instance of another data folder (another account's).
  const std::int64_t other = OurServer();
  for (auto& r : {pg_, mysql_, mariadb_}) r->SetRunning(true);
  struct Dead {
    std::string engine;
    std::string pid_file;  // relative to the instance's folder
  };
  const std::vector<Dead> dead = {{"postgresql", "data/postmaster.pid"},
                                  {"mysql", "run/mysqld.pid"},
                                  {"mariadb", "run/mariadbd.pid"}};
  std::vector<domain::Instance> rows;
  for (const Dead& d : dead) {
    domain::Instance inst = Seed("dead " + d.engine, d.engine, "running");
    const std::string file = paths::InstancePath(inst.id) + "/" + d.pid_file;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << other << "\n";
    rows.push_back(inst);
  }
  auto m = Build();
  for (const auto& inst : rows) {
    SCOPED_TRACE(inst.engine);
    EXPECT_EQ(Get(*m, inst.id).status, "stopped") << "the repair";
    ASSERT_TRUE(m->StopInstance(inst.id));
    ASSERT_TRUE(Alive(static_cast<pid_t>(other))) << "after Stop";
    for (int i = 0; i < 2; ++i) {
      auto started = m->StartInstance(inst.id);
      ASSERT_TRUE(started) << started.error().Text();
      EXPECT_NE(Get(*m, inst.id).pid, other);
      ASSERT_TRUE(Alive(static_cast<pid_t>(other))) << "after Start " << i + 1;
    }
  }
  ASSERT_TRUE(m->StopAll());
  ASSERT_TRUE(Alive(static_cast<pid_t>(other))) << "after StopAll";
  for (const auto& inst : rows) {
    // The dead row as it was: "running" over a server that is gone.
    WriteStatus(inst.id, "running", 0);
    ASSERT_TRUE(m->DeleteInstance(inst.id));
    ASSERT_TRUE(Alive(static_cast<pid_t>(other))) << "after Delete of " << inst.engine;
  }
}

}  // namespace
}  // namespace velmora::manager::testing
