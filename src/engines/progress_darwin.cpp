#include "engines/progress.h"

namespace velmora::engines {

// No work is read here yet: every server counts as idle, and a wait on it
// ends after the stall limit, as a wait by the clock would.
std::uint64_t WorkCount(std::int64_t /*pid*/) { return 0; }

ProgressWatch::ProgressWatch(std::int64_t pid) : pid_(pid), last_(0) {}

bool ProgressWatch::Advanced() { return false; }

}  // namespace velmora::engines
