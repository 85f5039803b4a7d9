/*
 * Helpers for benchmark figures: sort a series of timings into min, median and max, read the load
 * average and NUL-separated /proc lists, and tell whether a process has ended.
 */
#include "figures.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora::bench {

void Die(const std::string& what) { throw std::runtime_error(what); }

// Sorts its own copy; the median is the upper middle value, so {4, 1, 3, 2} gives 1 / 3 / 4.
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Text(const Spread& s, const char* unit, int decimals) {
  return fmt::format("{:.{}f} / {:.{}f} / {:.{}f} {}", s.min, decimals, s.median, decimals, s.max,
                     decimals, unit);
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::vector<std::string> ReadNulList(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The last ')' ends the command name, which may itself hold ')'; the state letter sits two
  // characters after it, as in "12 (a) b) Z".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace velmora::bench
