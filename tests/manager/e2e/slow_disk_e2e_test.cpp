// Real servers whose last writes meet a slow disk: a PostgreSQL whose
// shutdown checkpoint is written by a worker of its own, and a Redis whose
// save ends in a long fsync, both for longer than the stall limit. Each is
// working, not stalled: the stop waits for it, keeps every row and key, and
// the next start finds the server's resources free.

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/progress.h"
#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "support/redis_fill.h"
#include "support/slow_disk.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Alive;
using velmora::testing::FillRedis;
using velmora::testing::SlowDisk;

class SlowDiskE2E : public EngineDistTest {
 protected:
  void SetUp() override {
    VELMORA_SKIP_WITHOUT_SLOW_DISK();
    EngineDistTest::SetUp();
  }

  // Every error event so far, one per line.
  std::string ErrorEvents() {
    std::string out;
    for (const auto& e : shell_->Events("instance:error")) out += e.args.dump() + "\n";
    return out;
  }

  // Stops `inst` with its server on a disk that writes `bps` bytes a
  // second: the stop outlasts the stall limit (else the `last_write` was too
  // quick to show anything), waits for the server and ends it cleanly.
  void StopOnSlowDisk(Manager& m, const domain::Instance& inst, std::uint64_t bps,
                      const std::string& last_write) {
    SlowDisk disk(bps);
    ASSERT_TRUE(disk.Ok()) << disk.Why();
    ASSERT_TRUE(disk.AddServer(inst.pid));
    const auto began = std::chrono::steady_clock::now();
    Status stopped = m.StopInstance(inst.id);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(stopped) << stopped.error().Text();
    EXPECT_GT(took, engines::kStallLimit)
        << "the " << last_write << " was too quick to show anything";
    EXPECT_EQ(m.GetInstance(inst.id)->status, "stopped");
    EXPECT_EQ(ErrorEvents(), "") << "a server at work was ended by force";
    EXPECT_FALSE(Alive(static_cast<pid_t>(inst.pid)));
  }
};

// The table fits the server's shared buffers: the shutdown checkpoint
// writes it whole and flushes it, some 14 MB at 512 KB a second, while the
// postmaster itself only waits. Unlogged rows outlive only a clean stop.
TEST_F(SlowDiskE2E, APostgresqlWhoseShutdownCheckpointOutlastsTheStallLimitKeepsEveryRow) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = CreateStarted(*m, "postgresql", "slow checkpoint");
  ASSERT_FALSE(inst.id.empty());
  const std::string port = std::to_string(inst.port);
  auto sql = [&](const std::string& text) {
    return RunClient(BinDir(inst), "psql",
                     {"-h", "127.0.0.1", "-p", port, "-U", "postgres", "-d", "postgres", "-tAc",
                      text});
  };
  auto made = sql(
      "create unlogged table kept (id int); "
      "insert into kept select g from generate_series(1, 400000) g");
  ASSERT_TRUE(made.Ok()) << made.output;

  ASSERT_NO_FATAL_FAILURE(StopOnSlowDisk(*m, inst, 512 * 1024, "checkpoint"));

  // Its shared memory is free: no worker of the old server is left.
  Status started = m->StartInstance(inst.id);
  ASSERT_TRUE(started || StartReady(*m, inst.id)) << started.error().Text();
  ASSERT_EQ(m->GetInstance(inst.id)->status, "running");
  auto count = sql("select count(*) from kept");
  ASSERT_TRUE(count.Ok()) << count.output;
  EXPECT_EQ(count.output, "400000\n");
  EXPECT_TRUE(m->StopInstance(inst.id));
}

// The snapshot (some 4 MB) is written in a moment, into the page cache;
// its fsync then takes some 25 s at 160 KB a second, during which the
// server moves no counter at all: it waits on the disk.
TEST_F(SlowDiskE2E, ARedisWhoseSaveEndsInALongFsyncKeepsEveryKey) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = CreateStarted(*m, "redis", "slow fsync");
  ASSERT_FALSE(inst.id.empty());
  constexpr int kKeys = 150000;
  ASSERT_EQ(FillRedis(inst.port, kKeys), static_cast<std::size_t>(kKeys));

  ASSERT_NO_FATAL_FAILURE(StopOnSlowDisk(*m, inst, 160 * 1024, "fsync"));

  Status started = m->StartInstance(inst.id);
  ASSERT_TRUE(started || StartReady(*m, inst.id)) << started.error().Text();
  inst = *m->GetInstance(inst.id);
  auto size = RunClient(BinDir(inst), "redis-cli", {"-p", std::to_string(inst.port), "dbsize"});
  ASSERT_TRUE(size.Ok()) << size.output;
  EXPECT_EQ(size.output, fmt::format("{}\n", kKeys));
  EXPECT_TRUE(m->StopInstance(inst.id));
}

}  // namespace
}  // namespace velmora::manager::testing
