#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/diag.h"
#include "domain/timestamp.h"
#include "engines/adapter_support.h"
#include "engines/ownership.h"
#include "engines/progress.h"
#include "engines/process.h"
#include "engines/root_refusal.h"
#include "manager/logs.h"
#include "manager/manager.h"
#include "manager/pid_file.h"
#include "paths/paths.h"

namespace velmora::manager {
namespace {

using namespace std::chrono_literals;

// How often a health wait looks at the server's work.
constexpr auto kWorkLook = engines::ServerPatience::kLook;
// The pause between two health probes: a sixteenth of the time waited so
// far, within these bounds. Every engine's probe costs a file read or a
// refused loopback connection until the server is ready, so even a slow
// start is looked at a hundred times a second and is seen within a few
// milliseconds of being ready.
constexpr auto kHealthPollMin = 2ms;
constexpr auto kHealthPollMax = 10ms;
constexpr int kHealthPollDivisor = 16;

}  // namespace

Manager::HealthWait Manager::WaitForHealth(const domain::Instance& inst, EngineRunner& runner,
                                           const WatchedServer& server,
                                           std::chrono::milliseconds limit,
                                           std::optional<std::chrono::milliseconds> idle_limit) {
  const Clock::TimePoint began = clock_->Now();
  const Clock::TimePoint deadline = began + limit;
  // A server is busy while it says it is loading, or while it works by
  // engines/progress's measure (over its last window); an idle one's own
  // heartbeat is not work. A server we launched is watched from its first
  // look (most are ready before it); one taken back from the first moment,
  // as whether it is idle is the question.
  std::optional<engines::ProgressWatch> work;
  if (idle_limit) work.emplace(server.pid);
  Clock::TimePoint last_busy = began;
  Clock::TimePoint next_look = began + kWorkLook;
  bool working = false;
  bool loading = false;
  while (clock_->Now() < deadline) {
    const engines::Readiness answer = runner.Probe(inst);
    // Asked after the probe: an answer on the port while our server has
    // already gone comes from someone else.
    if (server.child != nullptr) {
      if (auto polled = server.child->Poll(); polled && polled->has_value()) {
        return {.ready = false, .exited = **polled, .busy = false};
      }
    } else if (server.adopted != nullptr && server.adopted->WaitExit(0ms)) {
      return {.ready = false, .exited = engines::ExitStatus{}, .busy = false};
    }
    if (answer == engines::Readiness::kReady) return {.ready = true, .exited = std::nullopt, .busy = false};
    const Clock::TimePoint now = clock_->Now();
    loading = answer == engines::Readiness::kLoading;
    if (loading) last_busy = now;
    if (now >= next_look) {
      next_look = now + kWorkLook;
      if (!work) {
        work.emplace(server.pid);
      } else {
        working = work->Advanced();
        if (working) last_busy = now;
      }
    }
    if (idle_limit && !loading && !working && now - last_busy >= *idle_limit) return {};
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
    clock_->Sleep(std::clamp(waited / kHealthPollDivisor, std::chrono::milliseconds(kHealthPollMin),
                             std::chrono::milliseconds(kHealthPollMax)));
  }
  return {.ready = false, .exited = std::nullopt, .busy = loading || working};
}
}  // namespace velmora::manager
