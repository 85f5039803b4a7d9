#pragma once

// What the start-up benchmarks share: stored instances to start with, the
// backend's own start-up timed in-process, and min/median/max of a series.

#include <string>
#include <utility>
#include <vector>

#include "figures.h"

namespace velmora::bench {

using Stats = Spread;

inline Stats Summary(std::vector<double> v) { return Of(std::move(v)); }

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
