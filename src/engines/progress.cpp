#include "engines/progress.h"

#include <signal.h>

#include <algorithm>

namespace velmora::engines {

bool IsWork(const WorkSample& then, const WorkSample& now) {
  if (now.disk_wait) return true;
  WorkSample::Counters moved;
  for (const auto& [pid, c] : now.processes) {
    WorkSample::Counters before;
    if (auto it = then.processes.find(pid); it != then.processes.end()) before = it->second;
    moved.cpu_ns += c.cpu_ns > before.cpu_ns ? c.cpu_ns - before.cpu_ns : 0;
    moved.chars += c.chars > before.chars ? c.chars - before.chars : 0;
    moved.storage += c.storage > before.storage ? c.storage - before.storage : 0;
  }
  // A short span is measured as a whole window: a burst of a timer is not
  // work for being looked at closely.
  const double seconds =
      std::chrono::duration<double>(std::max<std::chrono::steady_clock::duration>(
                                        now.at - then.at, kWorkWindow))
          .count();
  return static_cast<double>(moved.cpu_ns) >= kWorkCpuShare * seconds * 1e9 ||
         moved.storage >= kWorkStorageBytes ||
         static_cast<double>(moved.chars) >= kWorkCharsPerSecond * seconds;
}

ProgressWatch::ProgressWatch(std::int64_t pid) : tree_(std::make_unique<ServerTree>(pid)) {
  samples_.push_back(tree_->Look());
}

ProgressWatch::ProgressWatch(ServerTree tree)
    : tree_(std::make_unique<ServerTree>(std::move(tree))) {
  samples_.push_back(tree_->Look());
}

bool ProgressWatch::Advanced() {
  WorkSample now = tree_->Look();
  if (now.processes.empty()) {
    samples_.clear();
    return false;
  }
  // Against the newest look at least a window ago, else the oldest one.
  const WorkSample* ref = nullptr;
  for (const WorkSample& s : samples_) {
    if (ref == nullptr || now.at - s.at >= kWorkWindow) ref = &s;
  }
  const bool work = ref != nullptr ? IsWork(*ref, now) : now.disk_wait;
  samples_.push_back(std::move(now));
  const auto latest = samples_.back().at;
  while (samples_.size() > 2 && latest - samples_[1].at >= kWorkWindow) samples_.pop_front();
  return work;
}

std::uint64_t WorkCount(std::int64_t pid) {
  if (pid <= 0) return 0;
  ServerTree tree(pid);
  std::uint64_t sum = 0;
  for (const auto& [p, c] : tree.Look().processes) sum += c.cpu_ns + c.chars + c.storage;
  return sum;
}

ServerPatience::ServerPatience(std::int64_t pid, std::chrono::milliseconds stall,
                               std::chrono::milliseconds cap)
    : progress_(pid), stall_(stall), cap_(cap), began_(Clock::now()), last_work_(began_) {}

ServerPatience::ServerPatience(ServerTree tree, std::chrono::milliseconds stall,
                               std::chrono::milliseconds cap)
    : progress_(std::move(tree)), stall_(stall), cap_(cap), began_(Clock::now()),
      last_work_(began_) {}

std::optional<WaitEnd> ServerPatience::Look() {
  const Clock::time_point now = Clock::now();
  if (progress_.Advanced()) last_work_ = now;
  if (now - last_work_ >= stall_) return WaitEnd::kStalled;
  if (now - began_ >= cap_) return WaitEnd::kCapped;
  return std::nullopt;
}

WaitEnd ServerPatience::AwaitExit(const ExitWatch& server) {
  for (;;) {
    if (server.WaitExit(kLook)) break;
    if (std::optional<WaitEnd> end = Look()) return *end;
  }
  // A server has gone once all its processes have: a worker still writing
  // holds its data (and a PostgreSQL's shared memory) after the server
  // itself has exited.
  for (;;) {
    if (std::optional<WaitEnd> end = Look()) {
      if (Tree().Gone()) return WaitEnd::kExited;
      return *end;
    }
    if (Tree().WaitGone(kLook)) return WaitEnd::kExited;
  }
}

}  // namespace velmora::engines

namespace velmora::engines {

bool KillServer(std::int64_t pid, ServerTree& tree) {
  // Collected before any is signalled: a worker whose parent is killed
  // first is reparented away from it.
  (void)tree.Look();
  const bool server = SignalEngineServer(pid, SIGKILL);
  return tree.Signal(SIGKILL) > 0 || server;
}

KillEnd AwaitKilled(ServerTree& tree, std::chrono::milliseconds resist,
                    std::chrono::milliseconds cap) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  Clock::time_point last_disk_wait = began;
  for (;;) {
    if (tree.WaitGone(ServerPatience::kLook)) return KillEnd::kGone;
    const Clock::time_point now = Clock::now();
    if (tree.Look().disk_wait) last_disk_wait = now;
    if (tree.Gone()) return KillEnd::kGone;
    if (now - last_disk_wait >= resist) return KillEnd::kResisted;
    if (now - began >= cap) return KillEnd::kDiskWaiting;
  }
}

}  // namespace velmora::engines
