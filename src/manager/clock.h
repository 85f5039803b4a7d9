#pragma once

// Time as the manager sees it. The health wait polls for up to 15 s; tests
// swap in a fake whose Sleep only moves the fake time forward.

#include <chrono>
#include <memory>

namespace velmora::manager {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// The real monotonic clock and thread sleep.
std::shared_ptr<Clock> SystemClock();

}  // namespace velmora::manager
