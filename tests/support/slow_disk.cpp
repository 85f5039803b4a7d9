/*
 * Throttles disk writes of chosen processes with a cgroup v1 blkio group. The constructor makes a
 * child group under VELMORA_SLOW_DISK_CGROUP and writes a bytes-per-second limit for
 * VELMORA_SLOW_DISK_DEVICE. Add and AddServer move processes in, and the destructor moves them
 * back to the parent and removes the group. When setup fails, why_ holds the reason.
 */
#include "support/slow_disk.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>


namespace velmora::testing {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool WriteLine(const std::string& path, const std::string& line) {
  std::ofstream out(path);
  out << line << '\n';
  out.flush();
  // The result is checked after the flush, so a rule the kernel rejects on write shows up as
  // false.
  return static_cast<bool>(out);
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

std::string SlowDisk::Unavailable() {
  const std::string group = Env("VELMORA_SLOW_DISK_CGROUP");
  const std::string device = Env("VELMORA_SLOW_DISK_DEVICE");
  if (group.empty() || device.empty()) {
    return "no slow disk here: VELMORA_SLOW_DISK_CGROUP and VELMORA_SLOW_DISK_DEVICE are not "
           "set (tools/test.sh run as root sets them)";
  }
  if (::access(group.c_str(), W_OK) != 0 || ::access((group + "/cgroup.procs").c_str(), W_OK) != 0) {
    return "no slow disk here: " + group + " is not writable";
  }
  return {};
}

SlowDisk::SlowDisk(std::uint64_t bytes_per_second) {
  why_ = Unavailable();
  if (!why_.empty()) return;
  parent_ = Env("VELMORA_SLOW_DISK_CGROUP");
  static std::atomic<int> made{0};
  // The pid plus a per-process counter keeps names distinct across test processes and objects,
  // e.g. slow-4321-0 then slow-4321-1.
  dir_ = fmt::format("{}/slow-{}-{}", parent_, ::getpid(), made.fetch_add(1));
  std::error_code ec;
  if (!std::filesystem::create_directory(dir_, ec)) {
    // create_directory reports an existing folder as false with no error code, hence 'already
    // there'.
    why_ = fmt::format("make {}: {}", dir_, ec ? ec.message() : "already there");
    dir_.clear();
    return;
  }
  const std::string rule =
      fmt::format("{} {}", Env("VELMORA_SLOW_DISK_DEVICE"), bytes_per_second);
  if (!WriteLine(dir_ + "/blkio.throttle.write_bps_device", rule)) {
    why_ = "set the write throttle " + rule + " in " + dir_;
  }
}

SlowDisk::~SlowDisk() {
  if (dir_.empty()) return;
  // A group can be removed only once empty; a process that ends meanwhile
  // leaves it by itself.
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> left = Lines(dir_ + "/cgroup.procs");
    if (left.empty()) break;
    for (const std::string& pid : left) (void)WriteLine(parent_ + "/cgroup.procs", pid);
  }
  std::error_code ec;
  std::filesystem::remove(dir_, ec);  // rmdir: its files are the kernel's
}

bool SlowDisk::Add(std::int64_t pid) {
  if (!Ok() || pid <= 0) return false;
  return WriteLine(dir_ + "/cgroup.procs", std::to_string(pid));
}

bool SlowDisk::AddServer(std::int64_t pid) {
  // Followed down by hand, not by the code under test: its children as
  // every thread lists them, and theirs.
  std::vector<std::int64_t> pending{pid};
  std::set<std::int64_t> all;
  while (!pending.empty()) {
    const std::int64_t p = pending.back();
    pending.pop_back();
    // all is also the visited set, so a pid listed twice is added once and the walk ends.
    if (p <= 0 || !all.insert(p).second) continue;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", p), ec)) {
      std::ifstream in(task.path() / "children");
      for (std::int64_t child = 0; in >> child;) pending.push_back(child);
    }
  }
  bool ok = !all.empty();
  // Add is evaluated before &&, so every pid is tried even after a failure; the result is true
  // only if all moves worked.
  for (std::int64_t p : all) ok = Add(p) && ok;
  return ok;
}

}  // namespace velmora::testing
