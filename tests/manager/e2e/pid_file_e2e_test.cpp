// A server taken back from an earlier run of the app, whose exit status
// nobody can read: its missing pid file tells a clean end only when it was
// known to have written one.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"

namespace velmora::manager::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::WaitUntil;

class PidFileE2E : public EngineDistTest {};

// A Redis started before its configuration named a pid file has none (here
// it is removed under a running server). Taken back by the next run of the
// app and killed with -9, it has crashed: the row reads "error" and the
// reason is sent, as for any server killed.
TEST_F(PidFileE2E, ATakenBackServerWithoutAPidFileThatIsKilledHasCrashed) {
  domain::Instance inst;
  {
    auto m = Build();
    ASSERT_TRUE(m);
    inst = CreateStarted(*m, "redis", "no pid file");
    ASSERT_FALSE(inst.id.empty());
  }
  const std::string pid_file = inst.run_dir + "/redis.pid";
  ASSERT_TRUE(fs::exists(pid_file));
  fs::remove(pid_file);

  auto m = Build();
  ASSERT_TRUE(m);
  m->WaitForRepair();
  ASSERT_EQ(m->GetInstance(inst.id)->status, "running");
  ASSERT_EQ(m->GetInstance(inst.id)->pid, inst.pid);
  shell_->Clear();

  ASSERT_EQ(::kill(static_cast<pid_t>(inst.pid), SIGKILL), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto got = m->GetInstance(inst.id);
        return got && got->status != "running";
      },
      30s));
  EXPECT_EQ(m->GetInstance(inst.id)->status, "error");
  EXPECT_EQ(m->GetInstance(inst.id)->pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return !ErrorsOf(inst.id).empty(); }, 10s));
  EXPECT_EQ(ErrorsOf(inst.id),
            std::vector<std::string>{"server exited unexpectedly; see its log"});

  // It starts again, with a pid file of its own.
  ASSERT_TRUE(StartReady(*m, inst.id));
  EXPECT_TRUE(fs::exists(pid_file));
  ASSERT_TRUE(m->StopInstance(inst.id));
}

}  // namespace
}  // namespace velmora::manager::testing
