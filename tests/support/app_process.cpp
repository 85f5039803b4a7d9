/*
 * Starts and watches child processes for tests. AppProcess gives the child /dev/null as stdin,
 * pipes for stdout and stderr, its own process group and a clean signal state. ReadLine returns
 * stdout line by line, and WaitExit waits on a pidfd for the exit. Both also collect pending
 * stderr into errors_, so the child cannot stall on a full stderr pipe. The destructor kills and
 * reaps a child that was never waited for. FolderSnapshot and EndsWithin are separate checks for
 * folder changes and for the end of any process.
 */
#include "support/app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends (Debian 12's
// <sys/pidfd.h> declares its wrapper without C linkage, so the system call).
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Clamped at 0, so a passed deadline makes poll return at once; a negative timeout would make poll
// block forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// If a pipe cannot be made, the constructor returns early and no child exists. If spawning fails,
// the pipes are still kept, so reads see end of file.
AppProcess::AppProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::vector<int>& closed) {
  int out[2], err[2];
  // O_CLOEXEC keeps pipe ends out of the child. The dup2 onto descriptors 1 and 2 clears the flag
  // on those copies only.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Descriptors listed in closed are shut in the child only.
  for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group lets the destructor kill the child and its descendants with one kill on
  // -pid. The empty mask and default handlers undo any signals the test process blocks or ignores.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // args[0] must be a path, because posix_spawn does no PATH search.
  if (::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends were closed just above, so these reads reach end of file once every
  // process holding the pipes has gone. err_ is made non-blocking so DrainErrors can stop at
  // EAGAIN.
  out_ = out[0];
  err_ = err[0];
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  if (pid_ > 0) pidfd_ = PidFd(pid_);
}

// Kills the whole group, then the child itself in case it left the group, and reaps it so no
// zombie remains.
AppProcess::~AppProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {out_, err_, pidfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Returns the next stdout line without its newline and keeps any extra data in pending_ for later
// calls. Returns nullopt on timeout or at end of stdout; an unterminated last fragment stays in
// pending_.
std::optional<std::string> AppProcess::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 2, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // stderr is drained first, so the child never blocks on a full stderr pipe while the test
    // waits for stdout.
    if (fds[1].revents != 0) DrainErrors();
    if (fds[0].revents != 0) {
      char buf[4096];
      ssize_t got = ::read(out_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(got));
    }
  }
}

// Returns the raw waitpid status. Returns nullopt on timeout, when no child was started or after
// an earlier reap.
std::optional<int> AppProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  while (!reaped_) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 2, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (fds[1].revents != 0) DrainErrors();
    if (fds[0].revents != 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      // A final drain picks up stderr written just before the exit.
      DrainErrors();
      return status;
    }
  }
  return std::nullopt;
}

// Reads until EAGAIN. On end of file or any other error, the descriptor is closed and set to -1,
// which poll then ignores.
void AppProcess::DrainErrors() {
  char buf[4096];
  while (err_ >= 0) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n > 0) {
      errors_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;  // nothing more for now
    ::close(err_);  // the end: nobody holds the pipe any more
    err_ = -1;
  }
}

// Signals only the child, not its group. Nothing is sent after reaping, because the pid may by
// then belong to another process.
void AppProcess::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Maps each path relative to root to its mode, size and nanosecond mtime, so comparing two
// snapshots shows files added, removed or touched. lstat describes links rather than following
// them, and a missing root gives an empty map.
std::map<std::string, std::string> FolderSnapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), root).string()] =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// True if the process ends within limit, and it need not be a child. A pid that no longer exists
// makes pidfd_open fail with ESRCH and counts as ended.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  int fd = PidFd(pid);
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0;
}

}  // namespace velmora::testing
