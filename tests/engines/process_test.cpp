/*
 * Tests starting and managing child processes: Process::Spawn with SpawnOptions, the ExitStatus it
 * reports, Wait, WaitFor and Poll, Signal and SignalGroup, moves and destruction, and the
 * CombinedOutput helpers built on them. Most tests run a helper program through Helper(), picking
 * a subcommand such as exit, say, pgid, fds, forever or grandchild, then read what it printed from
 * collected output or from a log file. Gone and NotOurChild check from outside, through /proc and
 * waitpid, that a child was reaped and that its whole group ended. Parameterised suites cover exit
 * codes, start failures with their exact error text, and output modes.
 */
#include "engines/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora::engines {
namespace {

using testing::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the helper program that every Helper() call runs, taken from the VELMORA_PROCESS_HELPER
// macro.
const std::string kHelper = VELMORA_PROCESS_HELPER;

// The args are the helper's subcommand and its arguments; the mode defaults to kCollect, so
// Output() holds what the helper printed.
SpawnOptions Helper(std::vector<std::string> args, OutputMode mode = OutputMode::kCollect) {
  SpawnOptions o;
  o.path = kHelper;
  o.args = std::move(args);
  o.output = mode;
  return o;
}

using velmora::testing::TempDir;

// True once the process has died (gone, or a zombie left to another parent:
// our own children are checked with NotOurChild).
bool Gone(pid_t pid) {
  // Looks every 10 ms for up to 3 s; a pid whose stat file can no longer be opened counts as gone.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state letter sits two characters after the last ')', since the command name inside the
    // parentheses may itself hold ')' or spaces: in "1234 (sh) Z 1 ..." the 'Z' is at close + 2.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Still running, and not a zombie, after 3 s.
  return false;
}

// errno is cleared so a stale ECHILD can't pass. With WNOHANG, waitpid gives -1 with ECHILD only
// for a pid that is not an unreaped child of this process; a running child gives 0, and a zombie
// child gives its pid and is reaped by this very call.
bool NotOurChild(pid_t pid) {
  errno = 0;
  return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The exit code the helper is told to use, and the Success() and Text() expected for it.
struct ExitCase {
  int code;
  bool success;
  const char* text;
};

class ExitStatusTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatusTest, ReportsTheExitCode) {
  const auto& c = GetParam();
  // kDiscard keeps the helper's output out of the test log; only the status matters here.
  auto proc = Process::Spawn(Helper({"exit", std::to_string(c.code)}, OutputMode::kDiscard));
  ASSERT_TRUE(proc) << proc.error().Text();
  auto st = proc->Wait();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->code, c.code);
  EXPECT_EQ(st->signal, 0);
  EXPECT_TRUE(st->Exited());
  EXPECT_EQ(st->Success(), c.success);
  EXPECT_EQ(st->Text(), c.text);
  // Wait has already reaped the child, so waitpid no longer finds it.
  EXPECT_TRUE(NotOurChild(proc->Pid()));
}

// 0 is the only success; 255 is the highest exit status, and it must still be reported as-is.
INSTANTIATE_TEST_SUITE_P(Codes, ExitStatusTest,
                         ::testing::Values(ExitCase{0, true, "exit status 0"},
                                           ExitCase{3, false, "exit status 3"},
                                           ExitCase{255, false, "exit status 255"}));

TEST(ExitStatusText, NamesTheSignal) {
  // Code -1 with a signal number is a death by signal, and Text names the signal in lower case.
  EXPECT_EQ((ExitStatus{-1, SIGKILL}).Text(), "signal: killed");
  EXPECT_EQ((ExitStatus{-1, SIGTERM}).Text(), "signal: terminated");
  EXPECT_FALSE((ExitStatus{-1, SIGTERM}).Exited());
  EXPECT_FALSE((ExitStatus{-1, SIGTERM}).Success());
}

// The options and the expected text are functions of the temp directory because the paths in them
// are only known at run time; name becomes the test's suffix.
struct StartFailureCase {
  const char* name;
  std::function<SpawnOptions(const fs::path& tmp)> options;
  std::function<std::string(const fs::path& tmp)> text;
};

class StartFailureTest : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailureTest, IsReportedAsAnError) {
  TempDir tmp;
  // Every case gets a plain directory holding a regular file without execute permission; it exists
  // before options() runs because log_is_a_link points at it.
  fs::create_directories(tmp.path() / "plain");
  std::ofstream(tmp.path() / "plain" / "not-executable") << "data";
  const auto& c = GetParam();
  auto proc = Process::Spawn(c.options(tmp.path()));
  // Spawn itself fails; there is no handle to wait on.
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Text(), c.text(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"missing_executable",
                         [](const fs::path& t) {
                           SpawnOptions o;
                           // A path with a slash is run as given, and failure is reported as
                           // "fork/exec PATH: reason".
                           o.path = (t / "nope").string();
                           return o;
                         },
                         [](const fs::path& t) {
                           return "fork/exec " + (t / "nope").string() +
                                  ": no such file or directory";
                         }},
        StartFailureCase{"not_executable",
                         [](const fs::path& t) {
                           SpawnOptions o;
                           o.path = (t / "plain" / "not-executable").string();
                           o.output = OutputMode::kCollect;
                           return o;
                         },
                         [](const fs::path& t) {
                           return "fork/exec " + (t / "plain" / "not-executable").string() +
                                  ": permission denied";
                         }},
        StartFailureCase{"missing_working_dir",
                         [](const fs::path& t) {
                           // A working directory that can't be entered gives a "chdir" error and
                           // not an exec error.
                           auto o = Helper({"exit", "0"});
                           o.working_dir = (t / "no-dir").string();
                           return o;
                         },
                         [](const fs::path& t) {
                           return "chdir " + (t / "no-dir").string() +
                                  ": no such file or directory";
                         }},
        StartFailureCase{"unopenable_log",
                         [](const fs::path& t) {
                           // The log's parent directory is missing, so opening the log fails
                           // before any child runs.
                           auto o = Helper({"exit", "0"}, OutputMode::kAppendToFile);
                           o.output_path = (t / "no-dir" / "log").string();
                           return o;
                         },
                         [](const fs::path& t) {
                           return "open " + (t / "no-dir" / "log").string() +
                                  ": no such file or directory";
                         }},
        StartFailureCase{"log_is_a_link",
                         [](const fs::path& t) {
                           auto o = Helper({"exit", "0"}, OutputMode::kAppendToFile);
                           // The link points at an existing regular file, yet the log is refused,
                           // so the open does not follow a symbolic link.
                           fs::create_symlink(t / "plain" / "not-executable", t / "log");
                           o.output_path = (t / "log").string();
                           return o;
                         },
                         [](const fs::path& t) {
                           return "open " + (t / "log").string() + ": not a regular file";
                         }},
        StartFailureCase{
            "bare_name_not_on_path",
            [](const fs::path&) {
              SpawnOptions o;
              // A name with no slash is searched for on PATH, and not finding it gives a different
              // error form from a missing absolute path.
              o.path = "velmora-no-such-tool";
              return o;
            },
            [](const fs::path&) {
              return std::string(
                  "exec: \"velmora-no-such-tool\": executable file not found in $PATH");
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, StartsInItsOwnProcessGroup) {
  // The pgid subcommand prints the child's pid and process group; by default the child leads a
  // group of its own, so both equal Pid() and differ from the test's group.
  auto proc = Process::Spawn(Helper({"pgid"}));
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  std::istringstream in(proc->Output());
  int pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_EQ(pid, proc->Pid());
  EXPECT_EQ(pgid, proc->Pid());
  EXPECT_NE(pgid, getpgrp());
}

TEST(Process, CanStayInTheApplicationsGroup) {
  auto opts = Helper({"pgid"});
  // kParent leaves the child in the test program's group.
  opts.process_group = ProcessGroup::kParent;
  auto proc = Process::Spawn(opts);
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  std::istringstream in(proc->Output());
  int pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_EQ(pgid, getpgrp());
}

class DescriptorTest : public ::testing::TestWithParam<OutputMode> {};

TEST_P(DescriptorTest, ChildGetsOnlyTheStandardStreams) {
  // Descriptors the application left inheritable must not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  // Both leaky and the pipe are opened without close-on-exec, so only Spawn can keep them from the
  // child.
  int leaky_pipe[2];
  ASSERT_EQ(pipe(leaky_pipe), 0);
  ASSERT_GE(leaky, 0);
  TempDir tmp;
  auto opts = Helper({"fds"}, GetParam());
  opts.output_path = (tmp.path() / "out.log").string();
  // The caller's own descriptor, inheritable on purpose: the child gets it
  // as its output only.
  int given = -1;
  // The caller's descriptor is opened without O_CLOEXEC; the child must hold it only as its
  // standard output and error, not under its original number.
  if (GetParam() == OutputMode::kToDescriptor) {
    given = open(opts.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(given, 0);
    opts.output_fd = given;
  }
  auto proc = Process::Spawn(opts);
  // The test's copies are closed as soon as Spawn returns, so any descriptor the child lists was
  // inherited at spawn time.
  if (given >= 0) close(given);
  close(leaky);
  close(leaky_pipe[0]);
  close(leaky_pipe[1]);
  ASSERT_TRUE(proc) << proc.error().Text();
  auto st = proc->Wait();
  ASSERT_TRUE(st && st->Success());
  // File modes are checked through the log, the collecting modes through Output(); the fds
  // subcommand lists its open descriptors, one per line.
  const bool to_file =
      GetParam() == OutputMode::kAppendToFile || GetParam() == OutputMode::kToDescriptor;
  std::string listed = to_file ? ReadFile(opts.output_path) : proc->Output();
  EXPECT_EQ(listed, "0\n1\n2\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, DescriptorTest,
                         ::testing::Values(OutputMode::kCollect, OutputMode::kCollectStdout,
                                           OutputMode::kAppendToFile, OutputMode::kToDescriptor));

TEST(Process, CollectsStdoutAndStderrTogetherInOrder) {
  // The say subcommand writes out1 to stdout, err to stderr, then out2 to stdout; kCollect sends
  // both streams into one, so err lands between them.
  auto proc = Process::Spawn(Helper({"say"}));
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  EXPECT_EQ(proc->Output(), "out1\nerr\nout2\n");
}

TEST(Process, CollectsStdoutAloneWhenAsked) {
  // kCollectStdout drops stderr, leaving only the two stdout lines.
  auto proc = Process::Spawn(Helper({"say"}, OutputMode::kCollectStdout));
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  EXPECT_EQ(proc->Output(), "out1\nout2\n");
}

TEST(Process, CollectsLargeOutputWithoutBlockingTheChild) {
  // 3 << 20 is 3145728 bytes, far above a pipe's buffer: a parent that only read after the child
  // exited would leave the child blocked writing, and WaitFor(10s) would run out.
  constexpr long kSize = 3L << 20;
  auto proc = Process::Spawn(Helper({"big", std::to_string(kSize)}));
  ASSERT_TRUE(proc) << proc.error().Text();
  // The outer result fails only on error; an empty optional means the limit passed first.
  auto st = proc->WaitFor(10s);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_TRUE((*st)->Success());
  EXPECT_EQ(proc->Output().size(), static_cast<size_t>(kSize));
}

TEST(Process, AppendsOutputToTheFile) {
  TempDir tmp;
  fs::path log = tmp.path() / "server.log";
  // Text already in the log must survive both runs, so the file is appended to and not truncated.
  std::ofstream(log) << "earlier\n";
  for (int i = 0; i < 2; ++i) {
    auto opts = Helper({"say"}, OutputMode::kAppendToFile);
    opts.output_path = log.string();
    auto proc = Process::Spawn(opts);
    ASSERT_TRUE(proc) << proc.error().Text();
    ASSERT_TRUE(proc->Wait());
    // Output that goes to the file is not also collected.
    EXPECT_EQ(proc->Output(), "");
  }
  EXPECT_EQ(ReadFile(log), "earlier\nout1\nerr\nout2\nout1\nerr\nout2\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST(Process, DiscardsOutput) {
  auto proc = Process::Spawn(Helper({"say"}, OutputMode::kDiscard));
  ASSERT_TRUE(proc) << proc.error().Text();
  auto st = proc->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(proc->Output(), "");
}

TEST(Process, RunsInTheWorkingDirectory) {
  TempDir tmp;
  auto opts = Helper({"pwd"});
  // The helper prints its directory resolved, so the temp path is compared after canonical() in
  // case it holds a symbolic link.
  opts.working_dir = tmp.path().string();
  auto proc = Process::Spawn(opts);
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  EXPECT_EQ(proc->Output(), fs::canonical(tmp.path()).string() + "\n");
}

TEST(Process, GivesTheChildExactlyTheEnvironmentWithTheLastEntryWinning) {
  auto opts = Helper({"env"});
  // The child gets exactly this list, with a duplicated name settled by its last entry, and that
  // entry keeps its own place: B=2 comes out before A=3.
  opts.env = std::vector<std::string>{"A=1", "B=2", "A=3"};
  auto proc = Process::Spawn(opts);
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  EXPECT_EQ(proc->Output(), "B=2\nA=3\n");
}

TEST(Process, InheritsTheApplicationsEnvironmentByDefault) {
  // With env unset the child gets the test program's environment as it is at Spawn time, which is
  // why the variable can be removed straight after.
  setenv("VELMORA_PROCESS_TEST", "inherited", 1);
  auto proc = Process::Spawn(Helper({"env"}));
  unsetenv("VELMORA_PROCESS_TEST");
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  // The leading newline keeps a longer name ending in the same text from matching.
  EXPECT_NE(proc->Output().find("\nVELMORA_PROCESS_TEST=inherited\n"), std::string::npos);
}

TEST(Process, FindsABareNameOnThePath) {
  SpawnOptions opts;
  // sh is found on PATH, and with -c and no further arguments $0 is the child's argv[0], which
  // stays the bare name as given.
  opts.path = "sh";
  opts.args = {"-c", "echo $0"};
  opts.output = OutputMode::kCollect;
  auto proc = Process::Spawn(opts);
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  EXPECT_EQ(proc->Output(), "sh\n");
}

TEST(Process, WaitForGivesUpAfterTheLimit) {
  // forever never exits on its own, so WaitFor must give up and report no status, after at least
  // 150 ms and well within 1 s.
  auto proc = Process::Spawn(Helper({"forever"}));
  ASSERT_TRUE(proc) << proc.error().Text();
  auto start = std::chrono::steady_clock::now();
  auto st = proc->WaitFor(150ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);
  // The test has to end the child itself; the next wait then reports death by SIGKILL.
  ASSERT_TRUE(proc->SignalGroup(SIGKILL));
  auto end = proc->WaitFor(5s);
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ((*end)->signal, SIGKILL);
  EXPECT_EQ((*end)->Text(), "signal: killed");
}

TEST(Process, WaitForReturnsAsSoonAsTheChildEnds) {
  auto proc = Process::Spawn(Helper({"exit", "4"}));
  ASSERT_TRUE(proc) << proc.error().Text();
  auto start = std::chrono::steady_clock::now();
  auto st = proc->WaitFor(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->code, 4);
}

TEST(Process, PollDoesNotBlock) {
  auto running = Process::Spawn(Helper({"forever"}));
  ASSERT_TRUE(running) << running.error().Text();
  // Poll on a running child returns at once with an empty optional.
  auto p = running->Poll();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_value());

  auto quick = Process::Spawn(Helper({"exit", "7"}));
  ASSERT_TRUE(quick) << quick.error().Text();
  std::optional<ExitStatus> seen;
  // Up to 500 polls 10 ms apart, about 5 s, for the exit to be seen.
  for (int i = 0; i < 500 && !seen; ++i) {
    auto r = quick->Poll();
    ASSERT_TRUE(r);
    seen = *r;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, 7);
  // The Poll that saw the exit also reaped the child.
  EXPECT_TRUE(NotOurChild(quick->Pid()));
}

TEST(Process, SurvivesSigtermWhenTheChildIgnoresIt) {
  TempDir tmp;
  auto opts = Helper({"ignore-term"}, OutputMode::kAppendToFile);
  opts.output_path = (tmp.path() / "log").string();
  auto proc = Process::Spawn(opts);
  ASSERT_TRUE(proc) << proc.error().Text();
  // The helper writes ready only once SIGTERM is ignored; a SIGTERM sent earlier would still kill
  // it and the test would show nothing.
  for (int i = 0; i < 500 && ReadFile(opts.output_path) != "ready\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ReadFile(opts.output_path), "ready\n");
  ASSERT_TRUE(proc->SignalGroup(SIGTERM));
  // Still alive 200 ms after the group got SIGTERM.
  auto st = proc->WaitFor(200ms);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  ASSERT_TRUE(proc->Signal(SIGKILL));
  auto end = proc->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGKILL);
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // A signal blocked in the application must not stay blocked in the child.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM stays blocked in this thread only across Spawn. A blocked mask survives fork and exec,
  // so a child left with it would keep SIGTERM pending, and WaitFor(5s) would come back empty.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto proc = Process::Spawn(Helper({"forever"}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Signal(SIGTERM));
  auto st = proc->WaitFor(5s);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->signal, SIGTERM);
}

TEST(Process, IsReapedAfterWaitAndRefusesLaterSignals) {
  auto proc = Process::Spawn(Helper({"exit", "0"}));
  ASSERT_TRUE(proc) << proc.error().Text();
  // After the reap a second Wait returns the saved status, while Signal and SignalGroup refuse, so
  // nothing is sent to a pid that is free for reuse.
  ASSERT_TRUE(proc->Wait());
  EXPECT_TRUE(NotOurChild(proc->Pid()));
  EXPECT_TRUE(Gone(proc->Pid()));
  auto again = proc->Wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 0);
  auto sig = proc->Signal(SIGTERM);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "process already finished");
  EXPECT_FALSE(proc->SignalGroup(SIGTERM));
}

TEST(Process, DestructorKillsTheWholeGroupAndReaps) {
  TempDir tmp;
  // The grandchild subcommand with stay starts a grandchild, writes its pid to the log and keeps
  // running; the Process goes out of scope at the closing brace.
  auto opts = Helper({"grandchild", "stay"}, OutputMode::kAppendToFile);
  opts.output_path = (tmp.path() / "log").string();
  pid_t pid = 0;
  pid_t grandchild = 0;
  {
    auto proc = Process::Spawn(opts);
    ASSERT_TRUE(proc) << proc.error().Text();
    pid = proc->Pid();
    // Waits up to about 5 s for the grandchild's pid to appear in the log.
    for (int i = 0; i < 500 && ReadFile(opts.output_path).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    grandchild = std::atoi(ReadFile(opts.output_path).c_str());
    ASSERT_GT(grandchild, 0);
    // Signal 0 only checks that the grandchild exists before the destructor runs.
    ASSERT_EQ(kill(grandchild, 0), 0);
  }
  // The destructor both killed and reaped the leader.
  EXPECT_TRUE(NotOurChild(pid));
  EXPECT_TRUE(Gone(pid));
  // The grandchild belongs to another parent, which is why Gone also accepts a zombie.
  EXPECT_TRUE(Gone(grandchild));
}

TEST(Process, CollectingDoesNotHangOnADescendantHoldingTheStream) {
  // The grandchild keeps the collected stream open after the helper prints its pid and exits, so
  // the stream sees no end of file; WaitFor must still return within 5 s once the leader has
  // ended.
  auto proc = Process::Spawn(Helper({"grandchild", "exit"}));
  ASSERT_TRUE(proc) << proc.error().Text();
  auto st = proc->WaitFor(5s);
  ASSERT_TRUE(st && st->has_value());
  pid_t grandchild = std::atoi(proc->Output().c_str());
  EXPECT_GT(grandchild, 0);
  // The leader is reaped but its group lives on in the grandchild.
  if (grandchild > 0) kill(grandchild, SIGKILL);
}

TEST(Process, OneThreadWaitsWhileAnotherSignals) {
  // Wait, WaitFor and Poll run on three threads at once over one child; both waiters must report
  // the same SIGTERM death and the child is reaped once.
  auto proc = Process::Spawn(Helper({"forever"}, OutputMode::kDiscard));
  ASSERT_TRUE(proc) << proc.error().Text();
  Result<ExitStatus> waited = Fail(Error("not waited"));
  Result<std::optional<ExitStatus>> waited_for = Fail(Error("not waited"));
  std::thread reaper([&] { waited = proc->Wait(); });
  std::thread second([&] { waited_for = proc->WaitFor(10s); });
  // Gives both threads time to start waiting; the test does not depend on them having started.
  std::this_thread::sleep_for(50ms);
  auto p = proc->Poll();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_value());
  ASSERT_TRUE(proc->SignalGroup(SIGTERM));
  reaper.join();
  second.join();
  ASSERT_TRUE(waited) << waited.error().Text();
  EXPECT_EQ(waited->signal, SIGTERM);
  ASSERT_TRUE(waited_for && waited_for->has_value());
  EXPECT_EQ((*waited_for)->signal, SIGTERM);
  EXPECT_TRUE(NotOurChild(proc->Pid()));
}

TEST(Process, SignalsRacingTheReaperNeverFailOddly) {
  // Many rounds of: one thread reaps, another signals and polls around the
  // child's death. Signals before the reap succeed, after it they are refused
  // with the known text; nothing else may happen.
  for (int round = 0; round < 40; ++round) {
    // The child exits at once, so each round's Signal and Poll race the reaper thread in every
    // order.
    auto proc = Process::Spawn(Helper({"exit", "0"}, OutputMode::kDiscard));
    ASSERT_TRUE(proc) << proc.error().Text();
    // A failing placeholder, so a result the thread never set shows up as "not waited".
    Result<ExitStatus> waited = Fail(Error("not waited"));
    std::thread reaper([&] { waited = proc->Wait(); });
    for (int i = 0; i < 50; ++i) {
      // Signal 0 delivers nothing and only checks the child is still there; after the reap it must
      // fail with the known text only.
      auto s = proc->Signal(0);
      if (!s) {
        EXPECT_EQ(s.error().Text(), "process already finished");
      }
      auto p = proc->Poll();
      ASSERT_TRUE(p);
    }
    reaper.join();
    ASSERT_TRUE(waited) << waited.error().Text();
    EXPECT_TRUE(waited->Success());
    EXPECT_TRUE(NotOurChild(proc->Pid()));
  }
}

TEST(Process, MoveTransfersOwnershipAndAssignmentEndsTheOldChild) {
  auto first = Process::Spawn(Helper({"forever"}, OutputMode::kDiscard));
  ASSERT_TRUE(first) << first.error().Text();
  pid_t first_pid = first->Pid();
  // Moving leaves the source handle empty and the new one owning the same child.
  Process holder(std::move(*first));
  EXPECT_FALSE(first->Valid());
  EXPECT_EQ(holder.Pid(), first_pid);
  auto second = Process::Spawn(Helper({"exit", "0"}, OutputMode::kDiscard));
  ASSERT_TRUE(second) << second.error().Text();
  // Move-assigning over a running child ends it and reaps it before taking the second one.
  holder = std::move(*second);
  EXPECT_TRUE(NotOurChild(first_pid));
  EXPECT_TRUE(Gone(first_pid));
  auto st = holder.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST(Process, EmptyHandleFailsCleanly) {
  // A default-constructed handle has pid 0 and fails on Wait and Signal without touching any
  // process.
  Process empty;
  EXPECT_FALSE(empty.Valid());
  EXPECT_EQ(empty.Pid(), 0);
  EXPECT_FALSE(empty.Wait());
  EXPECT_FALSE(empty.Signal(SIGTERM));
}

// One CombinedOutput case: helper arguments, expected Ok(), error text when not Ok, and expected
// output.
struct ToolCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  std::string error;
  std::string output;
};

class CombinedOutputTest : public ::testing::TestWithParam<ToolCase> {};

// The options ask for kInherit, yet run.output holds the helper's text, so both helpers collect
// output whatever mode they are given.
TEST_P(CombinedOutputTest, SucceedsOnlyOnExitStatusZero) {
  const auto& c = GetParam();
  // A time limit the tool stays within changes nothing.
  for (ToolRun run : {CombinedOutput(Helper(c.args, OutputMode::kInherit)),
                      CombinedOutputWithin(Helper(c.args, OutputMode::kInherit), 60s)}) {
    EXPECT_EQ(run.Ok(), c.ok);
    if (!c.ok) {
      // A non-zero exit becomes an error whose text is the exit status text.
      EXPECT_EQ(run.status.error().Text(), c.error);
    }
    EXPECT_EQ(run.output, c.output);
  }
}

// With no subcommand the helper exits 2 and prints nothing that is collected.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombinedOutputTest,
    ::testing::Values(ToolCase{"success", {"say"}, true, "", "out1\nerr\nout2\n"},
                      ToolCase{"non_zero", {"exit", "3"}, false, "exit status 3", ""},
                      ToolCase{"bad_usage", {}, false, "exit status 2", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A tool that never starts is reported through status with the same text Spawn gives.
TEST(CombinedOutput, FailsWhenTheToolCannotStart) {
  SpawnOptions opts;
  opts.path = "/nonexistent/velmora/tool";
  ToolRun run = CombinedOutput(opts);
  ASSERT_FALSE(run.Ok());
  EXPECT_EQ(run.status.error().Text(),
            "fork/exec /nonexistent/velmora/tool: no such file or directory");
}

// A tool that never ends (a client waiting on a frozen server) is killed with
// everything it started once its time is up, and what it said is kept.
TEST(CombinedOutputWithin, KillsAToolThatOutlivesItsLimitWithItsGroup) {
  // The shell starts a background sleep, prints "helper PID" for it, then sleeps in the
  // foreground; both outlast the 300 ms limit by far.
  SpawnOptions opts;
  opts.path = "/bin/sh";
  opts.args = {"-c", "sleep 60 & echo \"helper $!\"; sleep 60"};
  // kOwn puts the background sleep in the tool's group, so killing the group reaches it too.
  opts.process_group = ProcessGroup::kOwn;
  const auto began = std::chrono::steady_clock::now();
  ToolRun run = CombinedOutputWithin(opts, 300ms);
  // 20 s is far below the 60 s sleeps, so the run ended by the kill and not by the tool finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_FALSE(run.Ok());
  EXPECT_EQ(run.status.error().Text(), "timed out after 300 ms");
  ASSERT_TRUE(run.output.starts_with("helper ")) << run.output;
  // substr(7) skips "helper " to reach the background sleep's pid.
  const pid_t helper = std::stoi(run.output.substr(7));
  // The background sleep is no child of the test, so Gone accepts it dead or a zombie.
  EXPECT_TRUE(Gone(helper));
}

}  // namespace
}  // namespace velmora::engines
