// Real servers at work: a Redis whose shutdown save outlasts the stall limit
// is waited for and keeps every key, and a server shut down cleanly by its
// own tool from outside reads "stopped", for a server we launched and for
// one taken back from an earlier run alike.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/progress.h"
#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "support/redis_fill.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Alive;
using velmora::testing::FillRedis;
using velmora::testing::WaitUntil;

class PatienceE2E : public EngineDistTest {};

// The save that SHUTDOWN SAVE makes is slowed to well past the stall limit
// while the server keeps writing its snapshot: the stop waits for it, says
// nothing of force, and the next start finds every key.
TEST_F(PatienceE2E, ARedisThatSavesLongerThanTheStallLimitKeepsEveryKey) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = CreateSetUp(*m, "redis", "busy saver");
  ASSERT_FALSE(inst.id.empty());
  ASSERT_TRUE(m->StartInstance(inst.id));
  inst = *m->GetInstance(inst.id);
  constexpr int kKeys = 200000;
  ASSERT_EQ(FillRedis(inst.port, kKeys), static_cast<std::size_t>(kKeys));
  // About 100 µs a key: some 20 s and more for the whole snapshot, written
  // a little at a time.
  auto slow = RunClient(BinDir(inst), "redis-cli",
                        {"-p", std::to_string(inst.port), "config", "set", "rdb-key-save-delay",
                         "100"});
  ASSERT_TRUE(slow.Ok()) << slow.output;

  const auto began = std::chrono::steady_clock::now();
  Status stopped = m->StopInstance(inst.id);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_GT(took, engines::kStallLimit) << "the save was too quick to show anything";
  EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped");
  EXPECT_FALSE(Alive(static_cast<pid_t>(inst.pid)));

  ASSERT_TRUE(m->StartInstance(inst.id));
  inst = *m->GetInstance(inst.id);
  auto size = RunClient(BinDir(inst), "redis-cli", {"-p", std::to_string(inst.port), "dbsize"});
  ASSERT_TRUE(size.Ok()) << size.output;
  EXPECT_EQ(size.output, fmt::format("{}\n", kKeys));
  ASSERT_TRUE(m->StopInstance(inst.id));
}

// Each engine's own stop tool run by hand: the server exits cleanly, and
// its row reads "stopped" with no error, whether this manager launched it
// (its exit status is read) or took it back from an earlier one (its pid
// file is gone).
TEST_F(PatienceE2E, AServerShutDownCleanlyFromOutsideReadsStopped) {
  for (const std::string engine : {"redis", "postgresql", "mariadb"}) {
    for (const bool taken_back : {false, true}) {
      SCOPED_TRACE(engine + (taken_back ? ", taken back" : ", launched"));
      auto m = Build();
      ASSERT_TRUE(m);
      domain::Instance inst =
          CreateSetUp(*m, engine, engine + (taken_back ? "-taken-back" : "-launched"));
      ASSERT_FALSE(inst.id.empty());
      ASSERT_TRUE(m->StartInstance(inst.id));
      if (taken_back) {
        m.reset();
        m = Build();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->GetInstance(inst.id)->status, "running");
      }
      inst = *m->GetInstance(inst.id);
      shell_->Clear();
      const std::string port = std::to_string(inst.port);
      engines::ToolRun run =
          engine == "redis"        ? RunClient(BinDir(inst), "redis-cli", {"-p", port, "shutdown"})
          : engine == "postgresql" ? RunClient(BinDir(inst), "pg_ctl",
                                               {"stop", "-D", inst.data_dir, "-m", "fast"})
                                   : RunClient(BinDir(inst), "mariadb-admin",
                                               {"--no-defaults", "--protocol=tcp", "-u", "root",
                                                "-h", "127.0.0.1", "-P", port, "shutdown"});
      ASSERT_TRUE(run.Ok()) << run.output;
      EXPECT_TRUE(WaitUntil(
          [&] {
            auto got = m->GetInstance(inst.id);
            return got && got->status == "stopped" && got->pid == 0;
          },
          10s))
          << m->GetInstance(inst.id)->status;
      EXPECT_TRUE(shell_->Events("instance:error").empty())
          << shell_->Events("instance:error")[0].args.dump();
      ASSERT_TRUE(WaitUntil([] { return ProcessesUnder(paths::EnginesRoot()).empty(); }, 30s));
    }
  }
}

}  // namespace
}  // namespace velmora::manager::testing
