#pragma once

// Waits that share one end count down to it from wherever they are.

#include <algorithm>
#include <chrono>

namespace velmora {

// What is left until `deadline` in whole milliseconds, rounded up so that a
// wait for it never ends early; zero once it has passed.
inline std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(0));
}

}  // namespace velmora
