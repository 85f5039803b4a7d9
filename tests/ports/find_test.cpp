/*
 * Tests that FindNextAvailable and its exclusion variant scan upward from a start port, skip
 * excluded ports and ports a loopback listener holds, and return -1 when no candidate is free.
 * Ports come from FreePort, so the tests race only with other programs on the machine.
 */
#include "ports/find.h"

#include <vector>

#include <gtest/gtest.h>

#include "ports/tcp.h"
#include "support/free_port.h"

namespace velmora::ports {
namespace {

TEST(FindNextAvailable, FreeStartIsTheAnswer) {
  int port = testing::FreePort();
  EXPECT_EQ(FindNextAvailable(port), port);
}

TEST(FindNextAvailable, SkipsExcludedAndBusyPortsInAscendingOrder) {
  // A run of three ports: the first excluded, the second busy, the third free.
  int base = 0;
  std::vector<Socket> held;
  for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
    int p = testing::FreePort();
    // p + 2 must still be a TCP port.
    if (p + 2 > 65535) continue;
    auto busy = ListenLoopback(p + 1);
    // The listener on p+1 is kept, while the one on p+2 is a temporary that closes at once, only
    // proving that port free.
    if (!busy || !ListenLoopback(p + 2)) continue;  // both free right now
    held.push_back(std::move(*busy));
    base = p;
  }
  ASSERT_NE(base, 0);
  EXPECT_EQ(FindNextAvailableWithExclusions(base, {base}), base + 2);
  EXPECT_EQ(FindNextAvailableWithExclusions(base, {}), base);
}

TEST(FindNextAvailable, AllCandidatesExcludedGivesMinusOne) {
  std::set<int> all;
  int start = testing::FreePort();
  for (int p = start; p <= start + 499; ++p) all.insert(p);
  // With 500 ports from the start excluded the answer is -1, so the scan tries no more than those
  // 500.
  EXPECT_EQ(FindNextAvailableWithExclusions(start, all), -1);
}

TEST(FindNextAvailable, PortsAboveTcpRangeAreNeverFree) {
  std::set<int> excluded;
  for (int p = 65300; p <= 65535; ++p) excluded.insert(p);
  // Only 65300 through 65535 is excluded, so -1 shows that numbers past 65535 are never taken as
  // free.
  EXPECT_EQ(FindNextAvailableWithExclusions(65300, excluded), -1);
}

}  // namespace
}  // namespace velmora::ports
