/*
 * Tests the default engine ports, the IsAvailable probe and DialLoopback. A probe must leave its
 * port free again, a held listener makes a port busy, and numbers outside the TCP range are never
 * available. A dial to a port with no listener must fail quickly with a refusal, not wait out its
 * timeout.
 */
#include "ports/ports.h"

#include <chrono>

#include <gtest/gtest.h>

#include "ports/tcp.h"
#include "support/free_port.h"

namespace velmora::ports {
namespace {

TEST(DefaultPorts, NamesEveryEngine) {
  EXPECT_EQ(DefaultPorts.at("postgresql"), 5432);
  EXPECT_EQ(DefaultPorts.at("redis"), 6379);
  EXPECT_EQ(DefaultPorts.at("mysql"), 3306);
  // mysql and mariadb share one default port.
  EXPECT_EQ(DefaultPorts.at("mariadb"), 3306);
  EXPECT_EQ(DefaultPorts.size(), 4u);
  EXPECT_FALSE(DefaultPorts.contains("mongodb"));
}

TEST(IsAvailable, FreePortIsAvailableAndStaysFree) {
  int port = testing::FreePort();
  EXPECT_TRUE(IsAvailable(port));
  // The probe's own listener must be gone again.
  EXPECT_TRUE(ListenLoopback(port).has_value());
}

TEST(IsAvailable, ListenerMakesPortBusy) {
  int port = testing::FreePort();
  auto listener = ListenLoopback(port);
  ASSERT_TRUE(listener) << listener.error().Text();
  EXPECT_FALSE(IsAvailable(port));
}

TEST(IsAvailable, PortsOutsideTcpRangeAreNeverAvailable) {
  EXPECT_FALSE(IsAvailable(65536));
  EXPECT_FALSE(IsAvailable(-1));
}

TEST(DialLoopback, RefusedPortFailsAtOnce) {
  int port = testing::FreePort();
  auto begin = std::chrono::steady_clock::now();
  auto sock = DialLoopback(port, std::chrono::milliseconds(300));
  ASSERT_FALSE(sock);
  EXPECT_NE(sock.error().Text().find("connection refused"), std::string::npos)
      << sock.error().Text();
  // 200 ms is under the 300 ms timeout, so the failure must come from the refusal itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
}

TEST(DialLoopback, ConnectsToListener) {
  int port = testing::FreePort();
  auto listener = ListenLoopback(port);
  ASSERT_TRUE(listener);
  auto sock = DialLoopback(port, std::chrono::milliseconds(300));
  ASSERT_TRUE(sock) << sock.error().Text();
  EXPECT_GE(sock->Fd(), 0);
}

}  // namespace
}  // namespace velmora::ports
