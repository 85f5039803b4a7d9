/*
 * Fills a Redis server over one loopback connection by pipelining RESP SET commands: commands
 * gather into a batch, each batch is sent whole, then replies are read until every command so far
 * is answered. A connect, send or receive failure returns the replies counted until then.
 */
#include "support/redis_fill.h"

#include <sys/socket.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "ports/tcp.h"

namespace velmora::testing {

std::size_t FillRedis(std::int64_t port, long count, int random_value_bytes) {
  using namespace std::chrono_literals;
  auto sock = ports::DialLoopback(static_cast<int>(port), 2s);
  if (!sock) return 0;
  (void)ports::SetIoTimeout(*sock, 60s);
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // xorshift64: the same values every run, and no pattern the snapshot's
  // compression could fold.
  std::uint64_t x = 88172645463325252ull;
  std::string value = random_value_bytes > 0
                          ? std::string(static_cast<std::size_t>(random_value_bytes), ' ')
                          : std::string(90, 'v');
  std::string batch;
  std::string pending;
  std::size_t replies = 0;
  char buf[65536];
  for (long i = 0; i < count; ++i) {
    if (random_value_bytes > 0) {
      for (char& c : value) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = kAlphabet[x & 63];
      }
    }
    const std::string key = fmt::format("key:{:08d}", i);
    batch += fmt::format("*3\r\n$3\r\nSET\r\n${}\r\n{}\r\n${}\r\n{}\r\n", key.size(), key,
                         value.size(), value);
    // With 90-byte values each command is 129 bytes, so a 1 MiB batch flushes about every 8 129
    // keys; the last key flushes whatever is left.
    if (batch.size() < (1u << 20) && i + 1 < count) continue;
    for (std::size_t sent = 0; sent < batch.size();) {
      ssize_t n = ::send(sock->Fd(), batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return replies;
      sent += static_cast<std::size_t>(n);
    }
    batch.clear();
    // Every reply is "+OK\r\n": five bytes each.
    while (replies < static_cast<std::size_t>(i + 1)) {
      ssize_t n = ::recv(sock->Fd(), buf, sizeof buf, 0);
      if (n <= 0) return replies;
      pending.append(buf, static_cast<std::size_t>(n));
      // A reply split across reads keeps its tail in pending until the rest arrives.
      replies += pending.size() / 5;
      pending.erase(0, pending.size() / 5 * 5);
    }
  }
  return replies;
}

}  // namespace velmora::testing
