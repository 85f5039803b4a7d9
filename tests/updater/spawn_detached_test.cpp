// The installer's start: a session of its own, nothing inherited but the null
// device on the standard streams, no blocked or ignored signals.

#include "updater/spawn_detached.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora::updater {
namespace {

using testing::ReadFile;

namespace fs = std::filesystem;

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + ":")) {
      std::string v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return {};
}

TEST(SpawnDetached, OwnSessionNullStreamsNothingInherited) {
  velmora::testing::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";

  // A descriptor the process would pass on if nothing closed it, and a signal
  // it would pass on as blocked and one as ignored.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ignore {
  }, saved_usr2{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &saved_usr2), 0);

  Status st = SpawnDetached({VELMORA_READY_HELPER, pid_file.string()});

  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::sigaction(SIGUSR2, &saved_usr2, nullptr);
  ::close(leak[1]);
  ASSERT_TRUE(st) << st.error().Text();

  // The pid file is written by the program's own main, so what it holds open
  // now is what it was given, not what its loader still had open.
  pid_t pid = 0;
  for (int i = 0; i < 400 && pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    pid = static_cast<pid_t>(std::atoi(ReadFile(pid_file).c_str()));
  }
  ASSERT_GT(pid, 0);

  EXPECT_EQ(::getsid(pid), pid) << "a session of its own";
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(e.path().filename().string() + " " + fs::read_symlink(e.path()).string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // The C library keeps its own two real-time signals (32 and 33) as it
  // pleases; every ordinary signal must be unblocked and at its default.
  auto ordinary = [&](const std::string& field) {
    return std::stoull(StatusField(pid, field), nullptr, 16) & ((1ull << 31) - 1);
  };
  EXPECT_EQ(ordinary("SigBlk"), 0u);
  EXPECT_EQ(ordinary("SigIgn"), 0u);

  ::kill(pid, SIGKILL);
  // The spawner reaps it: the process disappears rather than lingering as a
  // zombie of this one.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);
  ::close(leak[0]);
}

TEST(SpawnDetached, AMissingProgramIsTheStartsError) {
  Status st = SpawnDetached({"velmora-no-such-program"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().find("velmora-no-such-program") != std::string::npos)
      << st.error().Text();
  EXPECT_FALSE(SpawnDetached({}));
}

}  // namespace
}  // namespace velmora::updater
