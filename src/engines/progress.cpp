#include "engines/progress.h"

namespace velmora::engines {

ServerPatience::ServerPatience(std::int64_t pid, std::chrono::milliseconds stall,
                               std::chrono::milliseconds cap)
    : progress_(pid), stall_(stall), cap_(cap), began_(Clock::now()), last_work_(began_) {}

std::optional<WaitEnd> ServerPatience::Look() {
  const Clock::time_point now = Clock::now();
  if (progress_.Advanced()) last_work_ = now;
  if (now - last_work_ >= stall_) return WaitEnd::kStalled;
  if (now - began_ >= cap_) return WaitEnd::kCapped;
  return std::nullopt;
}

WaitEnd ServerPatience::AwaitExit(const ExitWatch& server) {
  for (;;) {
    if (server.WaitExit(kLook)) return WaitEnd::kExited;
    if (std::optional<WaitEnd> end = Look()) return *end;
  }
}

}  // namespace velmora::engines
