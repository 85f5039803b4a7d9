#pragma once

// A slow disk for tests: a blkio cgroup (version 1) whose write throttle
// holds back the writes of the processes put into it that reach the device
// from their own context (fsync, direct writes).
//
//   VELMORA_SKIP_WITHOUT_SLOW_DISK();
//   velmora::testing::SlowDisk disk(512 * 1024);   // bytes a second
//   ASSERT_TRUE(disk.Ok()) << disk.Why();
//   ASSERT_TRUE(disk.AddServer(server_pid));        // the server and its descendants
//
// tools/test.sh (as root) makes the parent group, owned by the test user,
// and passes VELMORA_SLOW_DISK_CGROUP (its folder) and
// VELMORA_SLOW_DISK_DEVICE (MAJ:MIN of the device holding the test work
// folder). Each SlowDisk makes a child group of its own; its destructor
// moves the processes still in it back to the parent and removes it.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace velmora::testing {

class SlowDisk {
 public:
  // Why no slow disk can be had here; empty when one can.
  static std::string Unavailable();

  explicit SlowDisk(std::uint64_t bytes_per_second);
  ~SlowDisk();
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  bool Ok() const { return why_.empty(); }
  // The group's cgroup.procs: a shell that writes its own pid there before
  // it runs a program runs that program on the slow disk from its start.
  std::string Procs() const { return dir_ + "/cgroup.procs"; }
  const std::string& Why() const { return why_; }
  // Puts the process `pid` (all its threads) into the slow group.
  bool Add(std::int64_t pid);
  // Puts the server `pid` and every process descended from it into the
  // slow group; the processes it starts later are born there.
  bool AddServer(std::int64_t pid);

 private:
  std::string parent_;
  std::string dir_;
  std::string why_;
};

}  // namespace velmora::testing

// Skips the test, saying why, where no slow disk can be had.
#define VELMORA_SKIP_WITHOUT_SLOW_DISK()                                          \
  do {                                                                            \
    if (std::string why = ::velmora::testing::SlowDisk::Unavailable(); !why.empty()) \
      GTEST_SKIP() << why;                                                        \
  } while (0)
