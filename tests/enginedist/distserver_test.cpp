// The distribution server's lifetime: a terminate or interrupt signal ends it
// whenever it comes, also in the first moments after the start, and it never
// outlives the process that started it.

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/engine_sandbox.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

const std::string kServer = std::string(VELMORA_BINARY_DIR) + "/tools/enginedist/velmora-distserver";

// Starts argv; with `out`, its standard output goes to that file.
pid_t SpawnArgs(const std::vector<std::string>& argv, const std::string& out = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The first line of `file` once it has one, else "" after 10 s.
std::string FirstLine(const std::string& file) {
  std::string line;
  WaitUntil(
      [&] {
        std::ifstream in(file);
        return std::getline(in, line) && in.good() && !line.empty();
      },
      10s);
  return line;
}

// True once `pid` has a handler for `signal` (its SigCgt mask in /proc).
bool Catches(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
  }
  return false;
}

// Reaps `pid` once it has ended; false when it still runs after 10 s.
bool Ended(pid_t pid) { return WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10s); }

struct SignalCase {
  int signal;
  bool wait_for_listening;
};

class DistServerSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(DistServerSignalTest, EndsOnTheSignal) {
  const SignalCase c = GetParam();
  TempDir tmp;
  const std::string port_file = tmp.Sub("port");
  // A signal that came once the handler was in place but before the server
  // listened used to be lost; signalling the moment the handler is there hits
  // that gap often enough over a few rounds.
  const int rounds = c.wait_for_listening ? 1 : 20;
  for (int i = 0; i < rounds; ++i) {
    pid_t pid = SpawnArgs({kServer, "--root", tmp.path().string(), "--port", "0"}, port_file);
    ASSERT_GT(pid, 0);
    if (c.wait_for_listening) {
      ASSERT_NE(FirstLine(port_file), "") << "the server did not start";
    } else {
      // Polled without pause: the gap is short.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!Catches(pid, c.signal) && std::chrono::steady_clock::now() < deadline) {
      }
      ASSERT_TRUE(Catches(pid, c.signal)) << "no handler for signal " << c.signal;
    }
    ::kill(pid, c.signal);
    if (!Ended(pid)) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      FAIL() << "signal " << c.signal << " did not end the server (round " << i + 1 << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DistServerSignalTest,
                         ::testing::Values(SignalCase{SIGTERM, true}, SignalCase{SIGINT, true},
                                           SignalCase{SIGTERM, false},
                                           SignalCase{SIGINT, false}));

TEST(DistServerTest, EndsWithTheProcessThatStartedIt) {
  TempDir tmp;
  const std::string port_file = tmp.Sub("port");
  const std::string pid_file = tmp.Sub("pid");
  // The parent, a shell that starts the server, notes its pid and waits.
  pid_t parent = SpawnArgs({"/bin/sh", "-c",
                            "\"$0\" --root \"$1\" --port 0 >\"$2\" & echo $! >\"$3\"; exec sleep 600",
                            kServer, tmp.path().string(), port_file, pid_file});
  ASSERT_GT(parent, 0);
  ASSERT_NE(FirstLine(port_file), "") << "the server did not start";
  const pid_t server = std::stoi(FirstLine(pid_file));
  ASSERT_TRUE(Alive(server));

  ::kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  bool gone = WaitUntil([&] { return !Alive(server); }, 10s);
  if (!gone) ::kill(server, SIGKILL);
  EXPECT_TRUE(gone) << "the server outlived the process that started it";
}

}  // namespace
}  // namespace velmora::testing
