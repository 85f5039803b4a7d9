#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/small_file.h"
#include "base/unique_fd.h"
#include "engines/process.h"
#include "engines/process_fds.h"

extern char** environ;

namespace velmora::engines {
namespace {

using Fd = UniqueFd;

// Moves a fresh close-on-exec descriptor above the standard streams, so that
// wiring the child's 0, 1 and 2 can never overwrite another of our sources
// (which happens when the application runs with a standard stream closed).
Result<Fd> AboveStdio(int fd, std::string_view op, std::string_view path) {
  if (fd < 0) return Fail(Error::FromErrno(op, path, errno));
  Fd owned(fd);
  if (fd > 2) return owned;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Error::FromErrno(op, path, errno));
  return Fd(moved);
}

Result<std::pair<Fd, Fd>> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", "", errno));
  Fd r(fds[0]);
  Fd w(fds[1]);
  auto r2 = AboveStdio(r.Release(), "pipe", "");
  if (!r2) return Fail(r2.error());
  auto w2 = AboveStdio(w.Release(), "pipe", "");
  if (!w2) return Fail(w2.error());
  return std::pair<Fd, Fd>(std::move(*r2), std::move(*w2));
}

// An unlinked temporary file holding `data`, positioned at its start: the
// child reads it at its own pace, and no writer thread or pipe buffer limit
// is involved.
Result<Fd> InputFile(const std::string& data) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora-stdin-XXXXXX";
  auto fd = AboveStdio(mkostemp(path.data(), O_CLOEXEC), "open", path);
  if (!fd) return Fail(fd.error());
  unlink(path.c_str());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd->Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write", path, errno));
    done += static_cast<size_t>(n);
  }
  if (lseek(fd->Get(), 0, SEEK_SET) != 0) return Fail(Error::FromErrno("seek", path, errno));
  return fd;
}

std::string_view EnvName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Keeps the last entry of each name, in the order the survivors had: glibc's
// getenv would otherwise answer with the first one.
std::vector<std::string> LastEntryWins(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(EnvName(*it)).second) kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Result<std::string> ResolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return Fail(Error("exec: no command"));
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

// What the child reports through the error pipe when it cannot exec.
enum class Stage : int { kSetpgid = 1, kStdio, kChdir, kDescriptors, kExec };
struct ChildFailure {
  Stage stage;
  int err;
};

[[noreturn]] void ChildFail(int pipe_fd, Stage stage, int err) {
  ChildFailure failure{stage, err};
  // Nothing can be done if this write fails; the parent then sees the child
  // vanish without a report and treats it as an exec failure.
  ssize_t ignored = write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

int WireStream(int src, int dst) {
  if (src == dst) return fcntl(dst, F_SETFD, 0) == 0 ? 0 : errno;
  return dup2(src, dst) == dst ? 0 : errno;
}

// Reads a collecting child's combined output until end of file, or until
// asked to stop, then takes what is already in the pipe and ends.
void ReadOutput(int out_fd, int stop_fd, std::string* sink) {
  char buf[16384];
  bool stopping = false;
  while (!stopping) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) stopping = true;
    if (fds[0].revents != 0 || stopping) {
      if (stopping) fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
      while (true) {
        ssize_t got = read(out_fd, buf, sizeof buf);
        if (got > 0) {
          sink->append(buf, static_cast<size_t>(got));
          if (!stopping) break;  // back to poll: the stop request may be waiting
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        stopping = true;  // end of file or a read error: nothing more will come
        break;
      }
    }
  }
  close(out_fd);
}

ExitStatus FromWaitStatus(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  return s;
}

// What the child does between vfork and exec, all prepared beforehand: it
// only makes system calls on these values.
struct ChildPlan {
  int report, in, out, err;
  bool own_group;
  const char* dir;
  const char* path;
  char* const* argv;
  char* const* envp;
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Signal handlers, blocked and ignored signals are the application's
  // business; a server must start with the defaults (an inherited ignored
  // SIGTERM would make it unstoppable). All signals stay blocked until the
  // handlers are the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  if (plan.own_group && setpgid(0, 0) != 0) ChildFail(plan.report, Stage::kSetpgid, errno);
  int e = WireStream(plan.in, 0);
  if (e == 0 && plan.out >= 0) {
    e = WireStream(plan.out, 1);
    if (e == 0) e = WireStream(plan.err >= 0 ? plan.err : plan.out, 2);
  }
  if (e != 0) ChildFail(plan.report, Stage::kStdio, e);
  if (plan.dir != nullptr && chdir(plan.dir) != 0) ChildFail(plan.report, Stage::kChdir, errno);
  if (int d = internal::MarkCloseOnExecFrom(3); d != 0) {
    ChildFail(plan.report, Stage::kDescriptors, d);
  }
  execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan.report, Stage::kExec, errno);
}

// The child's pid, or -1 with errno set. Nothing of the caller's lives
// across the vfork but `plan`, which the child only reads.
[[gnu::noinline]] pid_t LaunchChild(const ChildPlan& plan) {
  pid_t pid = vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}
}  // namespace

std::string ExitStatus::Text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* name = strsignal(signal);
  std::string text = name != nullptr ? name : "signal " + std::to_string(signal);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

struct Process::State {
  pid_t pid = 0;
  ProcessGroup group = ProcessGroup::kOwn;

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;       // the pid is no longer ours: never signal it again
  bool waiter_busy = false;  // a thread blocks in waitid() for this child
  ExitStatus status;
  std::optional<Error> wait_error;

  // kCollect only.
  std::thread reader;
  Fd stop_read;
  Fd stop_write;
  std::string output;
  std::string reading;  // filled by the reader thread until it is joined

  // Records the end of the child. Called with `mu` held, exactly once.
  void FinishLocked(std::optional<ExitStatus> st, std::optional<Error> err) {
    reaped = true;
    if (st) status = *st;
    wait_error = std::move(err);
    if (reader.joinable()) {
      char one = 1;
      ssize_t ignored = write(stop_write.Get(), &one, 1);
      (void)ignored;
      reader.join();
      output = std::move(reading);
      stop_read.Reset();
      stop_write.Reset();
    }
    cv.notify_all();
  }

  // Reaps the child if it has ended. Called with `mu` held and no thread
  // blocked in waitid().
  void TryReapLocked() {
    int wstatus = 0;
    pid_t r;
    do {
      r = waitpid(pid, &wstatus, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      FinishLocked(FromWaitStatus(wstatus), std::nullopt);
    } else if (r < 0) {
      // Someone else took the child (SIGCHLD ignored, a stray waitpid(-1)):
      // its status is lost, and its pid may already belong to another process.
      FinishLocked(std::nullopt, Error::FromErrno("wait", "", errno));
    }
  }

  Result<ExitStatus> ResultLocked() const {
    if (wait_error) return Fail(*wait_error);
    return status;
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));  // ends our own child, if any
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->reaped) {
      if (state_->group == ProcessGroup::kOwn) killpg(state_->pid, SIGKILL);
      kill(state_->pid, SIGKILL);
    }
  }
  (void)Wait();
}

bool Process::Valid() const { return state_ != nullptr; }
pid_t Process::Pid() const { return state_ ? state_->pid : 0; }

const std::string& Process::Output() const {
  static const std::string kEmpty;
  if (!state_) return kEmpty;
  std::lock_guard lock(state_->mu);
  return state_->output;
}

Result<ExitStatus> Process::Wait() {
  if (!state_) return Fail(Error("wait: no process"));
  State& s = *state_;
  std::unique_lock lock(s.mu);
  while (!s.reaped) {
    if (s.waiter_busy) {
      s.cv.wait(lock);
      continue;
    }
    // Block without reaping (WNOWAIT), so the pid stays ours until we reap
    // it below under the lock, where signals are sent too.
    s.waiter_busy = true;
    lock.unlock();
    siginfo_t info{};
    int rc;
    do {
      rc = waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    int err = rc < 0 ? errno : 0;
    lock.lock();
    s.waiter_busy = false;
    if (err != 0) {
      s.FinishLocked(std::nullopt, Error::FromErrno("wait", "", err));
      break;
    }
    s.TryReapLocked();
    s.cv.notify_all();
  }
  return s.ResultLocked();
}

Result<std::optional<ExitStatus>> Process::Poll() {
  if (!state_) return Fail(Error("wait: no process"));
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.reaped && !s.waiter_busy) s.TryReapLocked();
  if (!s.reaped && s.waiter_busy) {
    // The blocked waiter reaps; if the child has already ended that happens
    // at once, so wait for it rather than answer "still running".
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      s.cv.wait(lock, [&] { return s.reaped; });
    }
  }
  if (!s.reaped) return std::optional<ExitStatus>();
  auto r = s.ResultLocked();
  if (!r) return Fail(r.error());
  return std::optional<ExitStatus>(*r);
}

Result<std::optional<ExitStatus>> Process::WaitFor(std::chrono::milliseconds limit) {
  if (!state_) return Fail(Error("wait: no process"));
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  while (true) {
    {
      std::unique_lock lock(s.mu);
      if (s.waiter_busy && !s.reaped) {
        s.cv.wait_until(lock, deadline, [&] { return s.reaped; });
      }
    }
    auto polled = Poll();
    if (!polled || polled->has_value()) return polled;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return polled;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

Status Process::Signal(int sig) {
  if (!state_) return Fail(Error("signal: no process"));
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Fail(Error("process already finished"));
  if (kill(state_->pid, sig) != 0) return Fail(Error::FromErrno("signal", "", errno));
  return Ok();
}

Status Process::SignalGroup(int sig) {
  if (!state_) return Fail(Error("signal: no process"));
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Fail(Error("process already finished"));
  if (state_->group != ProcessGroup::kOwn) {
    return Fail(Error("signal: process has no group of its own"));
  }
  if (killpg(state_->pid, sig) != 0) return Fail(Error::FromErrno("signal", "", errno));
  return Ok();
}

Result<Process> Process::Spawn(const SpawnOptions& options) {
  auto resolved = ResolveExecutable(options.path);
  if (!resolved) return Fail(resolved.error());
  const std::string& path = *resolved;

  // Everything the child needs is built here: between fork and exec only
  // async-signal-safe calls are allowed (another thread may hold malloc's lock).
  std::vector<std::string> argv_store;
  argv_store.reserve(options.args.size() + 1);
  argv_store.push_back(options.path);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = LastEntryWins(options.env ? *options.env : OwnEnvironment());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child's standard streams: -1 leaves the application's own in place.
  // Input never does: whatever the application's own input is, it is not the
  // child's to read or keep.
  Fd in_fd, out_fd, err_fd, collect_read;
  {
    auto null_fd = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC), "open", "/dev/null");
    if (!null_fd) return Fail(null_fd.error());
    in_fd = std::move(*null_fd);
  }
  switch (options.output) {
    case OutputMode::kInherit:
      break;
    case OutputMode::kDiscard: {
      auto fd = AboveStdio(fcntl(in_fd.Get(), F_DUPFD_CLOEXEC, 3), "dup", "/dev/null");
      if (!fd) return Fail(fd.error());
      out_fd = std::move(*fd);
      break;
    }
    case OutputMode::kAppendToFile: {
      auto file = OpenOwnFile(options.output_path, OwnFileUse::kAppend);
      if (!file) return Fail(file.error());
      auto fd = AboveStdio(file->fd.Release(), "open", options.output_path);
      if (!fd) return Fail(fd.error());
      out_fd = std::move(*fd);
      break;
    }
    case OutputMode::kToDescriptor: {
      auto fd = AboveStdio(fcntl(options.output_fd, F_DUPFD_CLOEXEC, 3), "dup", "output");
      if (!fd) return Fail(fd.error());
      out_fd = std::move(*fd);
      break;
    }
    case OutputMode::kCollect:
    case OutputMode::kCollectStdout: {
      auto p = MakePipe();
      if (!p) return Fail(p.error());
      collect_read = std::move(p->first);
      out_fd = std::move(p->second);
      if (options.output == OutputMode::kCollectStdout) {
        auto fd = AboveStdio(fcntl(in_fd.Get(), F_DUPFD_CLOEXEC, 3), "dup", "/dev/null");
        if (!fd) return Fail(fd.error());
        err_fd = std::move(*fd);
      }
      break;
    }
  }
  if (options.input && options.output != OutputMode::kInherit) {
    auto fd = InputFile(*options.input);
    if (!fd) return Fail(fd.error());
    in_fd = std::move(*fd);
  }
  auto error_pipe = MakePipe();
  if (!error_pipe) return Fail(error_pipe.error());
  Fd err_read = std::move(error_pipe->first);
  Fd err_write = std::move(error_pipe->second);

  const bool own_group = options.process_group == ProcessGroup::kOwn;
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  // The child borrows this process's memory until it has called exec
  // (vfork): copying the tables of a large, many-threaded application for
  // every engine tool would cost each launch milliseconds, and far more when
  // several launches meet. No signal may reach the child before its handlers
  // are reset: a handler of the application's would run on borrowed memory.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const ChildPlan plan{.report = err_write.Get(),
                       .in = in_fd.Get(),
                       .out = out_fd.Get(),
                       .err = err_fd.Get(),
                       .own_group = own_group,
                       .dir = dir,
                       .path = path.c_str(),
                       .argv = argv.data(),
                       .envp = envp.data()};
  pid_t pid = LaunchChild(plan);
  const int spawn_errno = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return Fail(Error::FromErrno("fork/exec", options.path, spawn_errno));

  // Parent. Our copies of the child's ends must go, or end of file on the
  // output pipe would never come.
  err_write.Reset();
  out_fd.Reset();
  err_fd.Reset();
  in_fd.Reset();

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = read(err_read.Get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof failure)
      return Fail(Errorf("fork/exec {}: child failed to start", options.path));
    switch (failure.stage) {
      case Stage::kSetpgid:
        return Fail(Error::FromErrno("setpgid", "", failure.err));
      case Stage::kStdio:
        return Fail(Error::FromErrno("dup2", "", failure.err));
      case Stage::kChdir:
        return Fail(Error::FromErrno("chdir", options.working_dir, failure.err));
      case Stage::kDescriptors:
        return Fail(Error::FromErrno("close descriptors", "", failure.err));
      case Stage::kExec:
        break;
    }
    return Fail(Error::FromErrno("fork/exec", options.path, failure.err));
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->group = options.process_group;
  Process proc(std::move(state));
  if (collect_read.Get() >= 0) {
    auto stop = MakePipe();
    if (!stop) return Fail(stop.error());  // `proc` kills and reaps the child
    State& s = *proc.state_;
    s.stop_read = std::move(stop->first);
    s.stop_write = std::move(stop->second);
    int out = collect_read.Release();
    s.reader = std::thread(ReadOutput, out, s.stop_read.Get(), &s.reading);
  }
  return proc;
}

namespace {

ToolRun Finish(Process& proc, const Result<ExitStatus>& st) {
  ToolRun run{proc.Output(), Ok()};
  if (!st) {
    run.status = Fail(st.error());
  } else if (!st->Success()) {
    run.status = Fail(Error(st->Text()));
  }
  return run;
}

}  // namespace

ToolRun CombinedOutput(SpawnOptions options) {
  options.output = OutputMode::kCollect;
  auto proc = Process::Spawn(options);
  if (!proc) return ToolRun{"", Fail(proc.error())};
  auto st = proc->Wait();
  return Finish(*proc, st);
}

ToolRun CombinedOutputWhile(SpawnOptions options, const std::function<bool()>& go_on,
                           std::chrono::milliseconds look) {
  options.output = OutputMode::kCollect;
  auto proc = Process::Spawn(options);
  if (!proc) return ToolRun{"", Fail(proc.error())};
  // The tool is awaited with a blocking wait, which sees its end at once; a
  // second thread asks `go_on` meanwhile and ends the tool when it says no.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool killed = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    for (;;) {
      if (cv.wait_for(lock, look, [&] { return ended; })) return;
      lock.unlock();
      const bool more = go_on();
      lock.lock();
      if (!more) break;
    }
    if (ended) return;
    killed = true;
    lock.unlock();
    if (options.process_group == ProcessGroup::kOwn) (void)proc->SignalGroup(SIGKILL);
    (void)proc->Signal(SIGKILL);
  });
  auto st = proc->Wait();
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  timer.join();
  ToolRun run = Finish(*proc, st);
  // A tool that ended on its own just as it was cut short keeps its outcome.
  if (killed && st && st->signal == SIGKILL) {
    run.status = Fail(Error("ended before it finished"));
    run.timed_out = true;
  }
  return run;
}

ToolRun CombinedOutputWithin(SpawnOptions options, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looked at often enough that a short limit is kept to within a few
  // milliseconds.
  const auto look = std::clamp(limit / 20, std::chrono::milliseconds(1),
                               std::chrono::milliseconds(100));
  ToolRun run = CombinedOutputWhile(
      std::move(options), [&] { return std::chrono::steady_clock::now() < deadline; }, look);
  if (run.timed_out) run.status = Fail(Errorf("timed out after {} ms", limit.count()));
  return run;
}

}  // namespace velmora::engines
