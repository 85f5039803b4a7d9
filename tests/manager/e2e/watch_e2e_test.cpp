// Real servers over time: one killed behind the manager's back is seen and
// starts again, a start whose server aborts is never reported as a success,
// and a pid file naming another instance's live server never makes that
// server ours.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "store/store.h"

namespace velmora::manager::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::Alive;
using velmora::testing::WaitUntil;

class WatchE2E : public EngineDistTest {
 protected:
  bool RowBecomes(Manager& m, const std::string& id, const std::string& status, std::int64_t pid,
                  std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
          auto got = m.GetInstance(id);
          return got && got->status == status && got->pid == pid;
        },
        limit);
  }
};

// Each engine's server, SIGKILLed: within seconds (room left for a loaded
// machine) the row reads "error" with pid 0 and the reason is sent; once its
// leftovers are gone the next start brings it up again.
TEST_F(WatchE2E, AKilledServerIsSeenAndTheNextStartStartsIt) {
  auto m = Build();
  ASSERT_TRUE(m);
  for (const std::string engine : {"redis", "postgresql", "mariadb"}) {
    SCOPED_TRACE(engine);
    domain::Instance inst = CreateSetUp(*m, engine, engine + "-killed");
    ASSERT_FALSE(inst.id.empty());
    ASSERT_TRUE(StartReady(*m, inst.id));
    const std::int64_t pid = m->GetInstance(inst.id)->pid;
    ASSERT_GT(pid, 0);
    shell_->Clear();

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(RowBecomes(*m, inst.id, "error", 0, 10s)) << m->GetInstance(inst.id)->status;
    EXPECT_TRUE(WaitUntil([&] { return !ErrorsOf(inst.id).empty(); }, 10s));
    EXPECT_EQ(ErrorsOf(inst.id),
              std::vector<std::string>{"server exited unexpectedly (signal 9); see its log"});
    bool announced = false;
    for (const auto& e : shell_->Events("instance:status")) {
      announced = announced || (e.args[0] == inst.id && e.args[1] == "error");
    }
    EXPECT_TRUE(announced);

    // A killed PostgreSQL leaves its backends to notice on their own.
    ASSERT_TRUE(WaitUntil([] { return ProcessesUnder(paths::EnginesRoot()).empty(); }, 30s));
    ASSERT_TRUE(StartReady(*m, inst.id));
    EXPECT_EQ(m->GetInstance(inst.id)->status, "running");
    ASSERT_TRUE(m->StopInstance(inst.id));
    EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped");
  }
}

// A socket file that another account left at MariaDB's socket path (here a
// folder, which this account cannot replace either) makes the server abort
// after it has opened its port: the start fails with the server's own words,
// and the row never says "running" over nothing.
TEST_F(WatchE2E, AMariadbThatAbortsAtLaunchFailsItsStart) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = CreateSetUp(*m, "mariadb", "socket-taken");
  ASSERT_FALSE(inst.id.empty());
  const std::string socket = "/tmp/mariadb-" + std::to_string(inst.port) + ".sock";
  std::error_code ec;
  fs::remove_all(socket, ec);
  ASSERT_TRUE(fs::create_directory(socket));
  std::ofstream(socket + "/held") << "another account's\n";
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{socket};

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Status started = m->StartInstance(inst.id);
    ASSERT_FALSE(started) << "the start succeeded over a server that aborted";
    EXPECT_TRUE(started.error().Text().starts_with("start socket-taken: server exited with"))
        << started.error().Text();
    EXPECT_EQ(m->GetInstance(inst.id)->status, "error");
    EXPECT_EQ(m->GetInstance(inst.id)->pid, 0);
    EXPECT_TRUE(WaitUntil([] { return ProcessesUnder(paths::EnginesRoot()).empty(); }, 30s));
  }
  for (const auto& e : shell_->Events("instance:status")) {
    if (e.args[0] == inst.id) {
      EXPECT_NE(e.args[1], "running");
    }
  }
}

// A dead PostgreSQL and a dead MariaDB, each "running" in the store, whose
// pid files name the pid of another instance's live Redis: stop, two starts
// and delete of the dead rows leave that server alone and answering, and
// the starts start servers of their own.
TEST_F(WatchE2E, APidFileNamingAnotherInstancesServerIsLeftAlone) {
  std::vector<domain::Instance> dead;
  domain::Instance other;
  {
    auto m = Build();
    ASSERT_TRUE(m);
    other = CreateSetUp(*m, "redis", "other");
    dead.push_back(CreateSetUp(*m, "postgresql", "dead-pg"));
    dead.push_back(CreateSetUp(*m, "mariadb", "dead-mariadb"));
    for (const auto& d : dead) ASSERT_FALSE(d.id.empty());
    ASSERT_TRUE(StartReady(*m, other.id));
    other = *m->GetInstance(other.id);
    ASSERT_TRUE(m->Close());
  }
  ASSERT_GT(other.pid, 0);
  {
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    for (const auto& d : dead) {
      const std::string file =
          d.engine == "postgresql" ? d.data_dir + "/postmaster.pid" : d.run_dir + "/mariadbd.pid";
      fs::create_directories(fs::path(file).parent_path());
      std::ofstream(file) << other.pid << "\n";
      ASSERT_TRUE((*st)->UpdateStatus(d.id, "running", 0));
    }
    (void)(*st)->Close();
  }
  const std::string redis_bin =
      fs::read_symlink("/proc/" + std::to_string(other.pid) + "/exe").parent_path().string();
  auto answers = [&] {
    return Alive(static_cast<pid_t>(other.pid)) &&
           RunClient(redis_bin, "redis-cli", {"-p", std::to_string(other.port), "ping"})
                   .output.find("PONG") != std::string::npos;
  };
  ASSERT_TRUE(answers());

  auto m = Build();
  ASSERT_TRUE(m);
  m->WaitForRepair();
  for (const auto& d : dead) {
    SCOPED_TRACE(d.engine);
    EXPECT_EQ(m->GetInstance(d.id)->status, "stopped") << "the repair";
    ASSERT_TRUE(m->StopInstance(d.id));
    ASSERT_TRUE(answers()) << "after Stop";
    for (int i = 0; i < 2; ++i) {
      // Each starts its own server: a pid file naming a process that works
      // outside the data folder is stale, not a reason to refuse.
      EXPECT_TRUE(StartReady(*m, d.id));
      EXPECT_EQ(m->GetInstance(d.id)->status, "running");
      EXPECT_NE(m->GetInstance(d.id)->pid, other.pid);
      ASSERT_TRUE(answers()) << "after Start " << i + 1;
    }
    ASSERT_TRUE(m->DeleteInstance(d.id));
    ASSERT_TRUE(answers()) << "after Delete";
  }
  EXPECT_EQ(m->GetInstance(other.id)->status, "running");
  EXPECT_EQ(m->GetInstance(other.id)->pid, other.pid);
  ASSERT_TRUE(m->StopInstance(other.id));
}

}  // namespace
}  // namespace velmora::manager::testing
