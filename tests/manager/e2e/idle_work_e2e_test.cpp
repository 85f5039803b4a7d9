// Idle real servers do no work: the timers of an idle Redis and of an idle
// MariaDB move their counters all the time, and none of it counts.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engines/progress.h"
#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::WaitUntil;

class IdleWorkE2E : public EngineDistTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(IdleWorkE2E, AnIdleServerDoesNoWork) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = CreateSetUp(*m, GetParam(), "idle " + GetParam());
  ASSERT_FALSE(inst.id.empty());
  ASSERT_TRUE(StartReady(*m, inst.id));
  inst = *m->GetInstance(inst.id);
  engines::ProgressWatch watch(inst.pid);
  // Once the work of its start is done (a MariaDB loads its buffer pool
  // after it answers) ...
  ASSERT_TRUE(WaitUntil([&] { return !watch.Advanced(); }, 120s));
  // ... ten seconds of looks, as a stop's wait makes them, find none.
  int looks = 0;
  int worked = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(engines::ServerPatience::kLook);
    ++looks;
    if (watch.Advanced()) ++worked;
  }
  EXPECT_EQ(worked, 0) << "of " << looks << " looks";
  EXPECT_TRUE(m->StopInstance(inst.id));
}

INSTANTIATE_TEST_SUITE_P(Engines, IdleWorkE2E, ::testing::Values("redis", "mariadb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::manager::testing
