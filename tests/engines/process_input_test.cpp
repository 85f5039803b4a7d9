#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora::engines {
namespace {

TEST(ProcessInput, ChildReadsTheGivenBytesThenEndOfFile) {
  // Larger than a pipe buffer, so a writer that blocked would hang here.
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\n";
  SpawnOptions options;
  options.path = "/bin/cat";
  options.input = data;
  auto run = CombinedOutput(options);
  ASSERT_TRUE(run.Ok()) << run.status.error().Text();
  EXPECT_EQ(run.output, data);
}

TEST(ProcessInput, WithoutInputStandardInputIsEmpty) {
  SpawnOptions options;
  options.path = "/bin/cat";
  auto run = CombinedOutput(options);
  ASSERT_TRUE(run.Ok());
  EXPECT_EQ(run.output, "");
}

// Puts a pipe this test holds on its own standard input, and the old one
// back at the end.
class PipeOnStdin {
 public:
  PipeOnStdin() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ok_ = ::dup2(fds_[0], 0) == 0;
  }
  ~PipeOnStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    } else {
      ::close(0);
    }
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  PipeOnStdin(const PipeOnStdin&) = delete;
  PipeOnStdin& operator=(const PipeOnStdin&) = delete;
  bool ok() const { return ok_; }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  bool ok_ = false;
};

// Whatever the application's own standard input is, a child never reads or
// keeps it, whichever way its output goes.
TEST(ProcessInput, StandardInputIsDevNullWhateverTheOutput) {
  PipeOnStdin stdin_pipe;
  ASSERT_TRUE(stdin_pipe.ok());
  velmora::testing::TempDir tmp;
  for (OutputMode mode : {OutputMode::kInherit, OutputMode::kCollect, OutputMode::kCollectStdout,
                          OutputMode::kAppendToFile, OutputMode::kDiscard}) {
    const std::string seen = tmp.Sub("stdin-" + std::to_string(static_cast<int>(mode)));
    SpawnOptions options;
    options.path = "/bin/sh";
    options.args = {"-c", "readlink /proc/self/fd/0 > \"$1\"", "sh", seen};
    options.output = mode;
    options.output_path = tmp.Sub("log");
    auto proc = Process::Spawn(options);
    ASSERT_TRUE(proc) << proc.error().Text();
    auto status = proc->Wait();
    ASSERT_TRUE(status && status->Success());
    EXPECT_EQ(velmora::testing::ReadFile(seen), "/dev/null\n")
        << "output mode " << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace velmora::engines
