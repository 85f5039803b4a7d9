#include "engines/ownership.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "engines/progress.h"
#include "paths/paths.h"

namespace velmora::engines {
namespace {

// A descriptor that pins one process: signals sent through it can never reach
// a later process that happens to get the same number.
class PidFd {
 public:
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Valid() const { return fd_ >= 0; }
  bool Signal(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }

 private:
  int fd_;
};

std::string ExecutableOf(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string exe = target.string();
  // An executable replaced on disk while running (an engine re-unpacked) is
  // still the same server.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

bool Inside(const std::string& path, const std::filesystem::path& root) {
  std::string prefix = root.string();
  if (prefix.empty()) return false;
  if (!prefix.ends_with('/')) prefix += '/';
  return path.size() > prefix.size() && path.starts_with(prefix);
}

bool ExecutableInside(pid_t pid, const std::string& engines_root) {
  std::string exe = ExecutableOf(pid);
  if (exe.empty() || engines_root.empty()) return false;
  std::error_code ec;
  // /proc names the executable by its real path, so compare with the real
  // path of the root; a root that does not exist holds no engine.
  auto real_root = std::filesystem::canonical(engines_root, ec);
  if (ec) return false;
  return Inside(exe, real_root);
}

// The command line as the process shows it now: its arguments separated by
// NUL, or the title a server wrote over them.
std::string CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when `text` holds `folder` as a whole path: followed by "/", a
// separator or the end, so /x/ab never counts for /x/a.
bool NamesFolder(std::string_view text, std::string folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  if (folder.empty()) return false;
  for (size_t at = text.find(folder); at != std::string_view::npos;
       at = text.find(folder, at + 1)) {
    size_t end = at + folder.size();
    if (end == text.size() || text[end] == '/' || text[end] == '\0' || text[end] == ' ') {
      return true;
    }
  }
  return false;
}

// The command line with each relative path in it also given as the path it
// names from the process's working folder: a server launched with
// "../config/x.conf" from its data folder names that configuration file.
std::string CommandLineResolved(pid_t pid) {
  std::string cmdline = CommandLineOf(pid);
  std::error_code ec;
  const std::filesystem::path cwd =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec || cwd.empty()) return cmdline;
  std::string out = cmdline;
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    std::string_view arg(cmdline.data() + start, end - start);
    if (!arg.empty() && !arg.starts_with('/') && !arg.starts_with('-') &&
        arg.find('/') != std::string_view::npos) {
      out += '\0';
      out += (cwd / std::filesystem::path(arg)).lexically_normal().string();
    }
    start = end + 1;
  }
  return out;
}

bool ValidPid(std::int64_t pid) { return pid > 0 && pid <= INT_MAX; }

}  // namespace

bool IsEngineProcessUnder(std::int64_t pid, const std::string& engines_root) {
  if (!ValidPid(pid)) return false;
  return ExecutableInside(static_cast<pid_t>(pid), engines_root);
}

bool IsEngineProcess(std::int64_t pid) { return IsEngineProcessUnder(pid, paths::EnginesRoot()); }

bool IsInstanceServerUnder(std::int64_t pid, const std::vector<std::string>& folders,
                           const std::string& engines_root) {
  if (!IsEngineProcessUnder(pid, engines_root)) return false;
  const std::string cmdline = CommandLineResolved(static_cast<pid_t>(pid));
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    if (NamesFolder(cmdline, folder)) return true;
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(folder, ec);
    if (!ec && NamesFolder(cmdline, real.string())) return true;
  }
  return false;
}

bool IsInstanceServer(std::int64_t pid, const std::vector<std::string>& folders) {
  return IsInstanceServerUnder(pid, folders, paths::EnginesRoot());
}

bool SignalEngineServerUnder(std::int64_t pid, int sig, const std::string& engines_root) {
  if (!ValidPid(pid)) return false;
  auto p = static_cast<pid_t>(pid);
  PidFd pin(p);
  if (!pin.Valid()) return false;  // no such process (or one we may not see)
  if (!ExecutableInside(p, engines_root)) return false;
  // The check above read /proc/PID; make sure PID still is the process the
  // descriptor pinned before it (a live process keeps its number).
  if (!pin.Signal(0)) return false;
  // Some servers move their workers into groups and sessions of their own
  // (PostgreSQL's backends each lead one), and a worker whose server has
  // gone is reparented away from it: every process of the server is found
  // by following its children down, and pinned, before any is signalled.
  ServerTree tree(pid);
  (void)tree.Look();
  bool sent = false;
  if (::getpgid(p) == p) {
    // The group cannot be recycled while its leader lives, so this also
    // reaches a process forked into the group a moment ago.
    sent = ::kill(-p, sig) == 0;
  }
  if (!sent) sent = pin.Signal(sig);
  (void)tree.Signal(sig);
  return sent;
}

bool SignalEngineServerAloneUnder(std::int64_t pid, int sig, const std::string& engines_root) {
  if (!ValidPid(pid)) return false;
  auto p = static_cast<pid_t>(pid);
  PidFd pin(p);
  if (!pin.Valid() || !ExecutableInside(p, engines_root)) return false;
  return pin.Signal(sig);
}

bool SignalEngineServerAlone(std::int64_t pid, int sig) {
  return SignalEngineServerAloneUnder(pid, sig, paths::EnginesRoot());
}

ExitWatch::ExitWatch(std::int64_t pid) {
  if (ValidPid(pid)) fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

ExitWatch::~ExitWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ExitWatch::WaitExit(std::chrono::milliseconds limit) const {
  if (fd_ < 0) return true;  // no such process when the watch was made
  // A pidfd turns readable when its process exits.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = TimeLeft(deadline);
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool WorksOutside(std::int64_t pid, const std::string& folder) {
  if (pid <= 0 || pid > INT_MAX) return false;
  std::error_code ec;
  auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec || cwd.empty() || cwd.string().ends_with(" (deleted)")) return false;
  auto real = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  return cwd != real;
}

std::unique_ptr<ExitWatch> WatchEngineServer(std::int64_t pid) {
  auto watch = std::make_unique<ExitWatch>(pid);
  if (!watch->Pinned() || !IsEngineProcess(pid)) return nullptr;
  // The check read /proc/PID: it was about the pinned process only if that
  // one still runs (a live process keeps its number).
  if (watch->WaitExit(std::chrono::milliseconds(0))) return nullptr;
  return watch;
}

bool SignalEngineServer(std::int64_t pid, int sig) {
  return SignalEngineServerUnder(pid, sig, paths::EnginesRoot());
}

}  // namespace velmora::engines
