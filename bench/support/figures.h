#pragma once

// What the benchmarks share for taking and printing their figures: times,
// min / median / max of a series, the machine's load, the two sides of a
// round in turns, and a look at a process from /proc.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Unwinds to main, so servers, distribution servers and temporary folders
// are cleaned up on the way out.
[[noreturn]] void Die(const std::string& what);

struct Spread {
  double min, median, max;
};

// Of a series that is not empty.
Spread Of(std::vector<double> v);

// The middle value; 0 of an empty series.
double Median(std::vector<double> v);

// "min / median / max unit", with `decimals` places.
std::string Text(const Spread& s, const char* unit, int decimals = 1);

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
std::string Load();

// The NUL-separated entries of a file such as /proc/PID/cmdline or environ.
std::vector<std::string> ReadNulList(const std::string& file);

// Whether `pid` has exited (a zombie counts as gone).
bool Gone(pid_t pid);

// Both sides of a round, taking turns going first.
template <typename A, typename B>
void InTurns(int round, A&& a, B&& b) {
  if (round % 2 == 0) {
    a();
    b();
  } else {
    b();
    a();
  }
}

}  // namespace velmora::bench
