/*
 * Creates the awkward objects a state-file reader may meet and bounds a call in time. Plant
 * reports failure as text with errno's message instead of throwing. CallWithin runs the call on a
 * worker thread and, past its limit, keeps opening the given FIFOs until the call returns or five
 * more seconds pass.
 */
#include "support/planted_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::testing {

const std::vector<Planted>& AllPlanted() {
  static const std::vector<Planted> all = {Planted::kFifo, Planted::kLinkToDevZero,
                                           Planted::kLinkToFile, Planted::kFolder,
                                           Planted::kHugeFile};
  return all;
}

std::string PlantedName(Planted what) {
  switch (what) {
    case Planted::kFifo:
      return "fifo";
    case Planted::kLinkToDevZero:
      return "link_to_dev_zero";
    case Planted::kLinkToFile:
      return "link_to_file";
    case Planted::kFolder:
      return "folder";
    case Planted::kHugeFile:
      return "huge_file";
  }
  return "unknown";
}

std::string Plant(Planted what, const std::string& path, const std::string& target_text) {
  // errno is read right after the failing call, giving texts like 'mkdir /tmp/s/state: File
  // exists'.
  auto failed = [&](const char* op) {
    return std::string(op) + " " + path + ": " + std::strerror(errno);
  };
  switch (what) {
    case Planted::kFifo:
      if (::mkfifo(path.c_str(), 0644) != 0) return failed("mkfifo");
      return "";
    case Planted::kLinkToDevZero:
      if (::symlink("/dev/zero", path.c_str()) != 0) return failed("symlink");
      return "";
    case Planted::kLinkToFile: {
      const std::string target = path + ".target";
      std::ofstream(target, std::ios::binary) << target_text;
      if (::symlink(target.c_str(), path.c_str()) != 0) return failed("symlink");
      return "";
    }
    case Planted::kFolder:
      if (::mkdir(path.c_str(), 0755) != 0) return failed("mkdir");
      return "";
    case Planted::kHugeFile: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return failed("open");
      // Extending to 1 << 30 bytes leaves a hole, so no data blocks are written; the descriptor is
      // closed before rc is checked.
      int rc = ::ftruncate(fd, off_t{1} << 30);
      ::close(fd);
      if (rc != 0) return failed("ftruncate");
      return "";
    }
  }
  return "unknown kind";
}

void CallWithin(std::chrono::milliseconds limit, const std::function<void()>& call,
                const std::vector<std::string>& fifos) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  // The worker captures by reference; every path out of this function either joins it or ends the
  // process, which keeps finished and call alive while it runs.
  std::thread worker([&] {
    call();
    finished.set_value();
  });
  if (done.wait_for(limit) == std::future_status::ready) {
    worker.join();
    return;
  }
  ADD_FAILURE() << "the call did not return within " << limit.count() << " ms";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A writer blocked on a FIFO goes on once a reader is there; the read ends
  // stay open until the call is over, so that its writes find their reader.
  std::vector<int> readers;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "the call still blocks: ending the test program\n");
      std::fflush(stdout);
      std::fflush(stderr);
      // _Exit skips destructors and stream flushing, hence the flushes above; unwinding would
      // destroy state the still-running worker refers to.
      std::_Exit(1);
    }
    // A write-only nonblocking open succeeds only when a reader is waiting, and closing it at once
    // releases a reader blocked in open; the read-only open always succeeds and is kept for a
    // blocked writer, one more descriptor per FIFO each round.
    for (const std::string& fifo : fifos) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) readers.push_back(fd);
    }
  }
  worker.join();
  for (int fd : readers) ::close(fd);
}

}  // namespace velmora::testing
