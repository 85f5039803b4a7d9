// A wait on a server tells a busy one from a stalled one by the work the
// system counts for the server and every process descended from it, above
// an idle server's own heartbeat, whatever the clock says.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <climits>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engines/ownership.h"
#include "engines/process.h"
#include "engines/progress.h"
#include "support/slow_disk.h"
#include "support/temp_dir.h"

namespace velmora::engines {
namespace {

using namespace std::chrono_literals;

const std::string kHelper = VELMORA_PROCESS_HELPER;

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
  velmora::testing::TempDir scratch;
  Process p = Shell(std::string("HELPER='") + kHelper + "' SCRATCH='" + scratch.path().string() +
                    "'; " +
                    c.script);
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
        Case{"gone_is_exited_at_once", "exit 0", false, 1s, 60s, WaitEnd::kExited, 0s, 2s},
        // A worker that leaves the server's group and session (as every
        // PostgreSQL child does) is still the server's.
        Case{"a_busy_descendant_in_a_session_of_its_own_is_work",
             "setsid sh -c 'end=$(($(date +%s) + 5)); while [ $(date +%s) -lt $end ]; do :; done' "
             "& wait",
             false, 2s, 60s, WaitEnd::kExited, 4s, 30s},
        // An idle server's timer moves its counters on every look, and is no
        // work: a server that only ticks stalls.
        Case{"a_heartbeat_alone_is_stalled", "exec \"$HELPER\" heartbeat 60", false, 2s, 60s,
             WaitEnd::kStalled, 2s, 15s},
        // Work in short bursts between sleeps, with no I/O at all, is seen
        // by the time spent on a CPU.
        Case{"cpu_bursts_alone_are_work", "exec \"$HELPER\" bursts 5", false, 2s, 60s,
             WaitEnd::kExited, 4s, 30s},
        // Writes with hardly any computing are seen by the bytes written.
        Case{"writes_alone_are_work", "exec \"$HELPER\" writes 5 \"$SCRATCH/written\"", false, 2s,
             60s, WaitEnd::kExited, 4s, 30s},
        // A save that trickles out a page a second (each key held back, or
        // a slow source) is still a save: every page it fills is work, even
        // when a look comes a little over a second after the last.
        Case{"a_slow_trickle_of_writes_is_work",
             "exec \"$HELPER\" writes 6 \"$SCRATCH/trickle\" 4 1000", false, 2s, 60s,
             WaitEnd::kExited, 5s, 30s}),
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
  // Work is measured over a window: the busy spell before the freeze
  // leaves it within a second or so.
  ASSERT_TRUE(Eventually([&] { return !watch.Advanced(); }, 10s));
  std::this_thread::sleep_for(300ms);  // time in which a live process would work
  EXPECT_FALSE(watch.Advanced()) << "a frozen process did work";
  (void)busy.SignalGroup(SIGKILL);
  (void)busy.Wait();
  EXPECT_FALSE(watch.Advanced()) << "a process that is gone did work";
  EXPECT_EQ(WorkCount(0), 0u);
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && State(pid) != 'Z'; }

// The session of `pid` (field 6 of /proc/PID/stat).
long Session(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  long ppid = 0, group = 0, session = -1;
  rest >> state >> ppid >> group >> session;
  return session;
}

std::vector<std::int64_t> Pids(const WorkSample& s) {
  std::vector<std::int64_t> out;
  for (const auto& [pid, c] : s.processes) out.push_back(pid);
  return out;
}

TEST(ServerTree, FollowsDescendantsIntoSessionsOfTheirOwnAndNoStranger) {
  Process server = Shell("setsid sh -c 'sleep 60 & wait' & wait");
  Process stranger = Shell("sleep 60");
  ServerTree tree(server.Pid());
  std::vector<std::int64_t> pids;
  // The server, its child in a session of its own, and that one's child.
  ASSERT_TRUE(Eventually([&] { return (pids = Pids(tree.Look())).size() == 3; }, 30s))
      << pids.size();
  bool other_session = false;
  for (std::int64_t pid : pids) {
    EXPECT_NE(pid, stranger.Pid());
    if (Session(static_cast<pid_t>(pid)) != Session(server.Pid())) other_session = true;
  }
  EXPECT_TRUE(other_session);

  // Once the server has gone its workers are reparented away from it, and
  // are still known, and ended with it.
  ASSERT_TRUE(server.Signal(SIGKILL));
  (void)server.Wait();
  EXPECT_EQ(Pids(tree.Look()).size(), 2u);
  EXPECT_FALSE(tree.Gone());
  EXPECT_EQ(tree.Signal(SIGKILL), 2);
  EXPECT_TRUE(tree.WaitGone(30s));
  EXPECT_TRUE(Alive(stranger.Pid()));
  (void)stranger.Signal(SIGKILL);
  (void)stranger.Wait();
}

// Read calls this process has made so far (/proc/self/io).
std::uint64_t ReadCalls() {
  std::ifstream in("/proc/self/io");
  for (std::string key; in >> key;) {
    std::uint64_t n = 0;
    in >> n;
    if (key == "syscr:") return n;
  }
  return 0;
}

// The fewest read calls of one look at `pid`'s work, of a few.
std::uint64_t ReadsPerLook(ProgressWatch& watch) {
  std::uint64_t fewest = UINT64_MAX;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t before = ReadCalls();
    (void)watch.Advanced();
    fewest = std::min(fewest, ReadCalls() - before);
  }
  return fewest;
}

// A look reads the server's own files only: hundreds of other processes on
// the machine cost it nothing.
TEST(ProgressWatch, ALookCostsTheSameWithHundredsOfOtherProcesses) {
  Process server = Shell("sleep 60 & sleep 60 & wait");
  ServerTree probe(server.Pid());
  ASSERT_TRUE(Eventually([&] { return probe.Look().processes.size() == 3; }, 30s));
  ProgressWatch watch(server.Pid());
  const std::uint64_t reads = ReadsPerLook(watch);
  std::uint64_t before = ProcFilesRead();
  (void)watch.Advanced();
  const std::uint64_t files = ProcFilesRead() - before;
  EXPECT_GT(files, 0u);

  Process crowd = Shell("i=0; while [ $i -lt 300 ]; do sleep 60 & i=$((i + 1)); done; wait");
  ServerTree crowd_tree(crowd.Pid());
  ASSERT_TRUE(Eventually([&] { return crowd_tree.Look().processes.size() == 301; }, 60s));
  EXPECT_EQ(ReadsPerLook(watch), reads);
  before = ProcFilesRead();
  (void)watch.Advanced();
  EXPECT_EQ(ProcFilesRead() - before, files);

  (void)crowd_tree.Signal(SIGKILL);
  (void)crowd.Wait();
  (void)probe.Signal(SIGKILL);
  (void)server.Wait();
}

// A process that waits on a slow disk (an fsync of what it wrote) moves no
// counter at all meanwhile, and is working all the same; killed then, it
// goes only once the disk has answered, and has not resisted the kill.
class DiskWait : public ::testing::Test {
 protected:
  void SetUp() override { VELMORA_SKIP_WITHOUT_SLOW_DISK(); }
  // A helper in the slow group that writes `kib` KiB and flushes them.
  Process Flusher(velmora::testing::SlowDisk& disk, int kib) {
    return Shell("echo $$ > '" + disk.Procs() + "' && exec '" + kHelper + "' fsync " +
                 std::to_string(kib) + " '" + scratch_.Sub("flushed") + "'");
  }
  velmora::testing::TempDir scratch_;
};

TEST_F(DiskWait, IsWork) {
  velmora::testing::SlowDisk disk(96 * 1024);
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  Process p = Flusher(disk, 768);  // some 8 s on the slow disk
  ExitWatch watch(p.Pid());
  ServerPatience patience(p.Pid(), 2s, 120s);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(patience.AwaitExit(watch), WaitEnd::kExited);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4s) << "the disk was not slow";
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
}

TEST_F(DiskWait, OutlastsAKillWithoutResistingIt) {
  velmora::testing::SlowDisk disk(64 * 1024);
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  Process p = Flusher(disk, 768);  // some 12 s on the slow disk
  ServerTree tree(p.Pid());
  ASSERT_TRUE(Eventually([&] { return tree.Look().disk_wait; }, 60s)) << "never waited on the disk";
  ASSERT_EQ(tree.Signal(SIGKILL), 1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(AwaitKilled(tree, 2s, 120s), KillEnd::kGone);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s) << "the disk was not slow";
  (void)p.Wait();
}

}  // namespace
}  // namespace velmora::engines
