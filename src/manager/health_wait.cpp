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

// A server that did some work this recently, or said it was still loading,
// is busy at the end of a health wait: it is followed, not failed.
constexpr auto kBusyWindow = 3s;
// How often a health wait looks at the server's work.
constexpr auto kWorkLook = 250ms;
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
  // Made at the first look: a server that is ready at once (most are) costs
  // no reading of the process table.
  std::optional<engines::ProgressWatch> work;
  Clock::TimePoint last_busy = began;
  Clock::TimePoint next_look = began + kWorkLook;
  bool busy_seen = false;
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
    if (loading) {
      last_busy = now;
      busy_seen = true;
    }
    if (now >= next_look) {
      // The work is read from the system, which costs more than a probe.
      next_look = now + kWorkLook;
      if (!work) {
        work.emplace(server.pid);
      } else if (work->Advanced()) {
        last_busy = now;
        busy_seen = true;
      }
    }
    if (idle_limit && now - last_busy >= *idle_limit) return {};
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
    clock_->Sleep(std::clamp(waited / kHealthPollDivisor, std::chrono::milliseconds(kHealthPollMin),
                             std::chrono::milliseconds(kHealthPollMax)));
  }
  return {.ready = false,
          .exited = std::nullopt,
          .busy = loading || (busy_seen && clock_->Now() - last_busy < kBusyWindow)};
}
}  // namespace velmora::manager
