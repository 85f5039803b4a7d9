/*
 * Backs Clock with the monotonic steady clock and a real thread sleep.
 */
#include "manager/clock.h"

#include <thread>

namespace velmora::manager {
namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Built once on first call, thread-safely, and shared by every caller.
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

}  // namespace velmora::manager
