#pragma once

#include <set>

namespace velmora::ports {

// The first port from start up to start + 499 that is not excluded and is
// free on 127.0.0.1, or -1 when none of the 500 candidates is. There is no
// upper clamp: candidates above 65535 are simply never free.
int FindNextAvailableWithExclusions(int start, const std::set<int>& exclusions);
int FindNextAvailable(int start);

}  // namespace velmora::ports
