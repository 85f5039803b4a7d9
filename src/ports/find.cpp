/*
 * Probes up to 500 consecutive ports from start, skipping excluded ones, and returns the first one
 * that IsAvailable accepts.
 */
#include "ports/find.h"

#include "ports/ports.h"

namespace velmora::ports {

int FindNextAvailableWithExclusions(int start, const std::set<int>& exclusions) {
  for (int port = start; port <= start + 499; ++port) {
    if (exclusions.contains(port)) continue;
    if (IsAvailable(port)) return port;
  }
  return -1;
}

int FindNextAvailable(int start) { return FindNextAvailableWithExclusions(start, {}); }

}  // namespace velmora::ports
