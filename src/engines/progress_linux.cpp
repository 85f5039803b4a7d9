#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/small_file.h"
#include "engines/progress.h"

namespace velmora::engines {
namespace {

// Files under /proc are small; a bound keeps a strange one from costing much.
constexpr std::size_t kProcFileLimit = 4096;

std::uint64_t Number(std::string_view text) {
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// The fields of /proc/PID/stat after the command name, which may itself hold
// blanks and parentheses: field 3 (the state) comes first.
struct Stat {
  std::int64_t group = 0;
  std::uint64_t ticks = 0;  // user and system time, its own and its reaped children's
};

bool ReadStat(std::int64_t pid, Stat& out) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/stat", pid), kProcFileLimit);
  if (!text) return false;
  auto close = text->rfind(')');
  if (close == std::string::npos) return false;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Field 3 is the first after the name; groups are field 5, times 14 to 17.
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    ++field;
    if (field == 5) out.group = static_cast<std::int64_t>(Number(word));
    if (field >= 14 && field <= 17) out.ticks += Number(word);
    if (field == 17 || end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return field == 17;
}

// What the process has read and written, in characters and at the storage
// level; 0 when its accounts cannot be read (another account's process).
std::uint64_t IoCount(std::int64_t pid) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/io", pid), kProcFileLimit);
  if (!text) return 0;
  std::uint64_t sum = 0;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    for (std::string_view key : {"rchar: ", "wchar: ", "read_bytes: ", "write_bytes: "}) {
      if (line.starts_with(key)) sum += Number(line.substr(key.size()));
    }
  }
  return sum;
}

// The CPU time of the process's main thread in nanoseconds: a single-threaded
// server that works in short bursts between sleeps may go many clock ticks
// without being charged a whole one.
std::uint64_t MainThreadNanos(std::int64_t pid) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/schedstat", pid), kProcFileLimit);
  if (!text) return 0;
  return Number(std::string_view(*text).substr(0, text->find(' ')));
}

std::uint64_t ProcessWork(std::int64_t pid, std::uint64_t ticks) {
  return ticks + IoCount(pid) + MainThreadNanos(pid);
}

}  // namespace

std::uint64_t WorkCount(std::int64_t pid) {
  if (pid <= 0) return 0;
  Stat own;
  if (!ReadStat(pid, own)) return 0;
  std::uint64_t sum = ProcessWork(pid, own.ticks);
  // Only a server that leads its own group speaks for the group: any other
  // group may be the app's own.
  if (own.group != pid) return sum;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return sum;
  while (dirent* entry = ::readdir(proc)) {
    std::int64_t other = 0;
    std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), other);
    if (ec != std::errc() || end != name.data() + name.size() || other == pid) continue;
    Stat st;
    if (ReadStat(other, st) && st.group == pid) sum += ProcessWork(other, st.ticks);
  }
  ::closedir(proc);
  return sum;
}

ProgressWatch::ProgressWatch(std::int64_t pid) : pid_(pid), last_(WorkCount(pid)) {}

bool ProgressWatch::Advanced() {
  const std::uint64_t now = WorkCount(pid_);
  // Any change is work: a group that loses a member counts less than before.
  const bool moved = now != 0 && now != last_;
  last_ = now;
  return moved;
}

}  // namespace velmora::engines
