// A wait on a server tells a busy one from a stalled one by the work the
// system counts for its process group, whatever the clock says.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engines/ownership.h"
#include "engines/process.h"
#include "engines/progress.h"

namespace velmora::engines {
namespace {

using namespace std::chrono_literals;

Process Shell(const std::string& script) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  o.output = OutputMode::kDiscard;
  auto p = Process::Spawn(o);
  EXPECT_TRUE(p) << p.error().Text();
  return std::move(*p);
}

struct Case {
  const char* label;
  const char* script;
  bool freeze;  // SIGSTOP once started
  std::chrono::milliseconds stall;
  std::chrono::milliseconds cap;
  WaitEnd want;
  std::chrono::milliseconds at_least;  // the wait lasts this long
  std::chrono::milliseconds at_most;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class PatienceTable : public ::testing::TestWithParam<Case> {};

TEST_P(PatienceTable, EndsByWorkNotByTime) {
  const Case& c = GetParam();
  Process p = Shell(c.script);
  if (c.freeze) {
    ASSERT_TRUE(p.SignalGroup(SIGSTOP));
  }
  ExitWatch watch(p.Pid());
  ServerPatience patience(p.Pid(), c.stall, c.cap);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(patience.AwaitExit(watch), c.want);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, c.at_least);
  EXPECT_LE(took, c.at_most);
  (void)p.SignalGroup(SIGKILL);
  (void)p.Wait();
}

// The busy ones work for longer than their stall limit, one in the leader
// itself and one in a child while the leader only waits for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatienceTable,
    ::testing::Values(
        Case{"busy_past_the_stall_limit_is_waited_for",
             "end=$(($(date +%s) + 4)); while [ $(date +%s) -lt $end ]; do :; done", false, 2s,
             60s, WaitEnd::kExited, 3s, 30s},
        Case{"a_busy_child_keeps_its_idle_leader_waited_for",
             "sh -c 'end=$(($(date +%s) + 4)); while [ $(date +%s) -lt $end ]; do :; done' & wait",
             false, 2s, 60s, WaitEnd::kExited, 3s, 30s},
        Case{"idle_is_stalled", "sleep 60", false, 1s, 60s, WaitEnd::kStalled, 1s, 10s},
        Case{"frozen_is_stalled", "while :; do :; done", true, 1s, 60s, WaitEnd::kStalled, 1s,
             10s},
        Case{"busy_for_ever_is_capped", "while :; do :; done", false, 5s, 2s, WaitEnd::kCapped,
             2s, 10s},
        Case{"gone_is_exited_at_once", "exit 0", false, 1s, 60s, WaitEnd::kExited, 0s, 2s}),
    [](const auto& info) { return std::string(info.param.label); });

// True once `done` holds, asked every 20 ms for at most `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The state letter of /proc/PID/stat ('T' once stopped).
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(ProgressWatch, SeesWorkOfTheGroupAndNoneOfAStranger) {
  Process busy = Shell("while :; do :; done");
  ProgressWatch watch(busy.Pid());
  EXPECT_TRUE(Eventually([&] { return watch.Advanced(); }, 10s));
  ASSERT_TRUE(busy.SignalGroup(SIGSTOP));
  ASSERT_TRUE(Eventually([&] { return State(busy.Pid()) == 'T'; }, 10s));
  (void)watch.Advanced();
  std::this_thread::sleep_for(300ms);  // time in which a live process would work
  EXPECT_FALSE(watch.Advanced()) << "a frozen process did work";
  (void)busy.SignalGroup(SIGKILL);
  (void)busy.Wait();
  EXPECT_FALSE(watch.Advanced()) << "a process that is gone did work";
  EXPECT_EQ(WorkCount(0), 0u);
}

}  // namespace
}  // namespace velmora::engines
