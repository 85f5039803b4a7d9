#pragma once

// What the start-up benchmarks share: stored instances to start with, the
// backend's own start-up timed in-process, and min/median/max of a series.

#include <chrono>
#include <string>
#include <vector>

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double min, median, max;
};

Stats Summary(std::vector<double> v);

[[noreturn]] void Die(const std::string& what);

// Makes `root` a data root holding `count` stopped PostgreSQL instances of an
// installed engine (the local engine distribution's), or nothing when count
// is 0.
void SeedDataRoot(const std::string& root, int count);

struct BackendRound {
  double ready_ms;   // object made, startup hook run
  double list_ms;    // the first list answered
  double repair_ms;  // the repair through every row
  size_t listed;
};

// The application object on the data root, without a window: made, started
// with a stand-in shell, asked for the list, and waited for until the
// start-up repair and the background tasks are through.
BackendRound TimeBackend(const std::string& root);

}  // namespace velmora::bench
