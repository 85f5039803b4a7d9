// The allocator as tuned at start-up: what an ordinary reply takes stays in
// its arena for the next one instead of being faulted in anew each time.
// Counted in page faults, which do not depend on the machine's load.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/memory_trim.h"

namespace velmora {
namespace {

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A reply as the bridge writes one: text appended piece by piece (the
// string growing through ever larger buffers) up to `bytes`, then freed.
void OneReply(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += R"({"id":"b0000000-0000-4000","name":"PostgreSQL 1"},)";
  if (text.empty()) std::abort();
}

struct Case {
  const char* what;
  std::size_t bytes;
  bool own_thread;  // each reply written on a thread of its own, as calls run
};

// Runs in a child process (the tuning is for the whole process): tunes,
// writes a few replies to warm up, then counts the faults of many more.
// Exits 0 when they stay below a tenth of a page per reply page.
[[noreturn]] void CountFaults(const Case& c) {
  TuneAllocator();
  auto reply = [&] {
    if (c.own_thread) {
      std::thread(OneReply, c.bytes).join();
    } else {
      OneReply(c.bytes);
    }
  };
  for (int i = 0; i < 5; ++i) reply();
  constexpr int kReplies = 40;
  const long before = MinorFaults();
  for (int i = 0; i < kReplies; ++i) reply();
  const long faults = MinorFaults() - before;
  const long pages = static_cast<long>(c.bytes / 4096);
  std::fprintf(stderr, "%ld faults for %d replies of %ld pages\n", faults, kReplies, pages);
  std::fflush(stderr);
  _exit(faults * 10 < pages * kReplies ? 0 : 1);
}

TEST(TuneAllocator, OrdinaryRepliesReuseTheirArenaWithoutFaultingItAgain) {
  const Case cases[] = {
      {"list of 1,000 rows, main thread", 600 << 10, false},
      {"list of 1,000 rows, own thread", 600 << 10, true},
      {"2 MB reply, own thread", 2 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(CountFaults(c), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace velmora
