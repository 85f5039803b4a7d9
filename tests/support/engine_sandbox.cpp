/*
 * Provides a temporary data root for engine tests, plus helpers that find, wait for and kill
 * processes by reading /proc. ReadStat and AllPids feed GroupMembers, ProcessesUnder and Alive,
 * which KillAll, the wait helpers and the assertion helpers poll. The sandbox points
 * VELMORA_DATA_DIR at its folder for its whole life, and its destructor kills what it started
 * before the folder goes.
 */
#include "support/engine_sandbox.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engines/ownership.h"
#include "engines/process.h"
#include "paths/paths.h"
#include "support/files.h"

namespace velmora::testing {
namespace {

// Fields of /proc/PID/stat after the command name: state, ppid, pgrp.
bool ReadStat(pid_t pid, char* state, pid_t* pgrp) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'. The fields there are state, ppid and pgrp; ppid is read and dropped. The function
  // returns false once the process is gone or a field fails to parse.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  pid_t ppid = 0;
  rest >> *state >> ppid >> *pgrp;
  return static_cast<bool>(rest);
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      // Only wholly numeric, positive names are pids; entries such as "self" fail the end check.
      if (end != e->d_name && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
  }
  return pids;
}

std::string NewId() {
  static int counter = 0;
  // Ids differ only in their last twelve digits, taken from a per-process counter: the first ends
  // in 000000000001.
  return fmt::format("00000000-0000-4000-8000-{:012d}", ++counter);
}

}  // namespace

// dir_ is declared before env_, so the folder exists when env_ is built from it; the engines and
// instances subfolders start empty.
EngineSandbox::EngineSandbox()
    : env_(std::make_unique<ScopedEnv>("VELMORA_DATA_DIR", dir_.Sub("root"))) {
  std::filesystem::create_directories(dir_.path() / "root" / "engines");
  std::filesystem::create_directories(dir_.path() / "root" / "instances");
}

EngineSandbox::~EngineSandbox() {
  // Processes are killed while the folder they run from still exists; dir_ is destroyed last,
  // after this body.
  KillAll();
  env_.reset();
}

std::string EngineSandbox::Root() const { return dir_.Sub("root"); }

domain::Instance EngineSandbox::MakeInstance(const std::string& engine, const std::string& version,
                                             const std::string& name, std::int64_t port) const {
  domain::Instance inst;
  inst.id = NewId();
  inst.name = name;
  inst.engine = engine;
  inst.version = version;
  inst.port = port;
  // paths::InstancePath is called while VELMORA_DATA_DIR points here, so the folders lie inside
  // this sandbox.
  std::string dir = paths::InstancePath(inst.id);
  inst.data_dir = dir + "/data";
  inst.config_dir = dir + "/config";
  inst.log_dir = dir + "/logs";
  inst.run_dir = dir + "/run";
  return inst;
}

void EngineSandbox::Track(pid_t pgid) {
  // A pgid of 0 is dropped because kill(-0, ...) would signal the test's own process group.
  if (pgid > 0) groups_.push_back(pgid);
}

engines::ServerProcess EngineSandbox::StartServer(const engines::EngineRunner& runner,
                                                  const domain::Instance& inst,
                                                  std::chrono::milliseconds limit,
                                                  const std::string& log_path) {
  auto proc = runner.Start(inst);
  if (!proc) {
    ADD_FAILURE() << proc.error().Text();
    return nullptr;
  }
  // The server's pid is tracked as a group id, so teardown reaches it and its children with
  // kill(-pid).
  Track((*proc)->Pid());
  // EXPECT rather than ASSERT: a server that never became ready is still returned and still killed
  // at teardown.
  EXPECT_TRUE(WaitServerReady(
      **proc, [&] { return runner.IsRunning(inst); }, limit, log_path));
  return *proc;
}

::testing::AssertionResult WaitServerReady(engines::Process& server,
                                           const std::function<bool()>& ready,
                                           std::chrono::milliseconds limit,
                                           const std::string& log_path) {
  auto failure = [&](const std::string& what) {
    return ::testing::AssertionFailure() << fmt::format("server {} {}\n", server.Pid(), what)
                                         << (log_path.empty() ? "" : ReadFile(log_path));
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (ready()) return ::testing::AssertionSuccess();
    // Asked after the probe: a server that answered and then went was ready.
    auto polled = server.Poll();
    if (!polled) return failure("cannot be polled: " + polled.error().Text());
    if (polled->has_value()) {
      return failure(fmt::format("exited with {} before it was ready", (*polled)->Text()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return failure(fmt::format("was not ready within {}", limit));
    }
    // The server is probed every 20 ms until it answers, exits or runs out of time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void EngineSandbox::KillAll() {
  std::string engines = paths::Join({Root(), "engines"});
  // Each round signals the tracked groups, then every live process under the engines folder.
  auto kill_all = [&] {
    for (pid_t g : groups_) ::kill(-g, SIGKILL);
    for (pid_t p : ProcessesUnder(engines)) {
      ::kill(p, SIGKILL);
      pid_t pgrp = 0;
      char state = 0;
      // A process that leads its own group (pgrp equal to its pid) also has that group killed,
      // which reaches children running from elsewhere.
      if (ReadStat(p, &state, &pgrp) && pgrp == p) ::kill(-p, SIGKILL);
    }
  };
  kill_all();
  // kill_all runs again in every poll, so processes forked between rounds are caught too. After 10
  // s the wait gives up without reporting anything.
  WaitUntil(
      [&] {
        kill_all();
        for (pid_t g : groups_) {
          // Zombies are not counted as members, so killed children that still await reaping do not
          // hold up teardown.
          if (!GroupMembers(g).empty()) return false;
        }
        return ProcessesUnder(engines).empty();
      },
      std::chrono::seconds(10));
}

::testing::AssertionResult StopSparesForeignPid(EngineSandbox& box,
                                                const engines::EngineRunner& runner,
                                                domain::Instance inst) {
  engines::SpawnOptions sleep_opts;
  sleep_opts.path = "/bin/sleep";
  sleep_opts.args = {"30"};
  auto sleeper = engines::Process::Spawn(sleep_opts);
  if (!sleeper) return ::testing::AssertionFailure() << sleeper.error().Text();
  // The sleeper is tracked so teardown kills it whatever the outcome.
  box.Track(sleeper->Pid());
  inst.pid = sleeper->Pid();
  if (auto ok = runner.Stop(inst); !ok) {
    return ::testing::AssertionFailure() << "stop failed: " << ok.error().Text();
  }
  // A 200 ms wait that times out (no value) is the passing case; an exit within it means the stop
  // signalled the sleeper.
  auto still = sleeper->WaitFor(std::chrono::milliseconds(200));
  if (!still) return ::testing::AssertionFailure() << still.error().Text();
  if (still->has_value())
    return ::testing::AssertionFailure() << "the foreign process was signalled";
  return ::testing::AssertionSuccess();
}

std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (pid_t p : AllPids()) {
    char state = 0;
    pid_t pgrp = 0;
    // 'Z' (zombie) and 'X' (dead) entries are excluded.
    if (ReadStat(p, &state, &pgrp) && pgrp == pgid && state != 'Z' && state != 'X') {
      out.push_back(p);
    }
  }
  return out;
}

::testing::AssertionResult NoProcessesLeftUnder(const std::string& root,
                                                std::chrono::milliseconds limit) {
  if (WaitUntil([&] { return ProcessesUnder(root).empty(); }, limit)) {
    return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure() << "processes left under " << root << ":";
  // The survivors are read again for the message, so the list may differ slightly from the last
  // poll.
  for (pid_t p : ProcessesUnder(root)) {
    std::string cmdline = ReadFile(fmt::format("/proc/{}/cmdline", p));
    // cmdline separates arguments with NUL bytes; spaces make it readable in the message.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    failure << " [" << p << "] " << cmdline;
  }
  return failure;
}

std::vector<pid_t> ProcessesUnder(const std::string& root) {
  std::vector<pid_t> out;
  for (pid_t p : AllPids()) {
    // Alive drops zombie and dead entries.
    if (engines::IsEngineProcessUnder(p, root) && Alive(p)) out.push_back(p);
  }
  return out;
}

bool Alive(pid_t pid) {
  char state = 0;
  pid_t pgrp = 0;
  // A process that is gone makes ReadStat fail, so it counts as not alive, just like a zombie.
  return ReadStat(pid, &state, &pgrp) && state != 'Z' && state != 'X';
}

bool WaitShowsCommandLine(pid_t pid, const std::string& program, std::chrono::milliseconds limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The trailing NUL requires the whole first argument to equal program: "/bin/sleep" does not
    // match "/bin/sleeper".
    if (text.starts_with(program + '\0')) return true;
    // Liveness is checked after the read, so a process that showed the line and then ended still
    // yields true.
    if (!Alive(pid) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // pred runs before the deadline check, so even a zero limit calls it once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmora::testing
