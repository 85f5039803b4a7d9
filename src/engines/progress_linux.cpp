#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/unique_fd.h"
#include "engines/progress.h"

namespace velmora::engines {

namespace {

std::atomic<std::uint64_t> files_read{0};

// Files under /proc are small; what does not fit is not needed here (a
// children file of thousands of pids is cut, and its last number dropped).
constexpr std::size_t kProcFileLimit = 4096;

// Reads a /proc file into `buf`; the number of bytes, 0 when it cannot be
// read (the process or thread has gone, or is another account's).
std::size_t ReadProc(const char* path, char (&buf)[kProcFileLimit]) {
  files_read.fetch_add(1, std::memory_order_relaxed);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The same for a file that may be longer (a server with many children):
// read whole into `out`.
void ReadProcWhole(const char* path, std::string& out) {
  out.clear();
  files_read.fetch_add(1, std::memory_order_relaxed);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[kProcFileLimit];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::uint64_t Number(std::string_view text) {
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

int PidFdOpen(std::int64_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// True when the process pinned by `fd` has ended (a zombie has).
bool Ended(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// The threads of `pid`, from /proc/PID/task.
std::vector<std::string> Threads(std::int64_t pid) {
  std::vector<std::string> out;
  files_read.fetch_add(1, std::memory_order_relaxed);
  DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::uint64_t ProcFilesRead() { return files_read.load(std::memory_order_relaxed); }

struct ServerTree::Member {
  std::int64_t pid;
  UniqueFd fd;
};

ServerTree::ServerTree(std::int64_t pid) : pid_(pid) {
  if (pid <= 0 || pid > INT_MAX) return;
  UniqueFd fd(PidFdOpen(pid));
  if (fd.Get() >= 0) members_.push_back(Member{pid, std::move(fd)});
}

ServerTree::ServerTree(ServerTree&&) noexcept = default;
ServerTree& ServerTree::operator=(ServerTree&&) noexcept = default;
ServerTree::~ServerTree() = default;

bool ServerTree::Pinned() const { return !members_.empty() && members_.front().pid == pid_; }

WorkSample ServerTree::Look() {
  WorkSample out;
  out.at = std::chrono::steady_clock::now();
  // Forget the processes that have ended; keep the server's own pin first.
  std::erase_if(members_, [](const Member& m) { return Ended(m.fd.Get()); });
  std::set<std::int64_t> seen;
  std::vector<std::int64_t> pending;
  for (const Member& m : members_) pending.push_back(m.pid);
  char buf[kProcFileLimit];
  std::string text;
  while (!pending.empty()) {
    const std::int64_t pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    auto known = std::find_if(members_.begin(), members_.end(),
                              [pid](const Member& m) { return m.pid == pid; });
    if (known == members_.end()) {
      // Pinned before anything is read about it: from here on a number
      // reused by another program is never taken for it.
      UniqueFd fd(PidFdOpen(pid));
      if (fd.Get() < 0) continue;
      members_.push_back(Member{pid, std::move(fd)});
      known = members_.end() - 1;
    }
    const int pin = known->fd.Get();
    WorkSample::Counters c;
    bool disk_wait = false;
    std::vector<std::int64_t> children;
    for (const std::string& tid : Threads(pid)) {
      const std::string base = fmt::format("/proc/{}/task/{}/", pid, tid);
      std::size_t n = ReadProc((base + "stat").c_str(), buf);
      std::string_view stat(buf, n);
      // The state follows the command name, which may hold blanks and
      // parentheses of its own.
      if (auto close = stat.rfind(')'); close != std::string_view::npos && close + 2 < n) {
        if (stat[close + 2] == 'D') disk_wait = true;
      }
      n = ReadProc((base + "schedstat").c_str(), buf);
      std::string_view sched(buf, n);
      c.cpu_ns += Number(sched.substr(0, sched.find(' ')));
      // Any thread may have started a process: each lists its own.
      ReadProcWhole((base + "children").c_str(), text);
      std::string_view rest(text);
      while (!rest.empty()) {
        auto space = rest.find(' ');
        if (std::uint64_t child = Number(rest.substr(0, space)); child > 0 && child <= INT_MAX) {
          children.push_back(static_cast<std::int64_t>(child));
        }
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
    }
    std::size_t n = ReadProc(fmt::format("/proc/{}/io", pid).c_str(), buf);
    std::string_view io(buf, n);
    while (!io.empty()) {
      auto nl = io.find('\n');
      std::string_view line = io.substr(0, nl);
      io = nl == std::string_view::npos ? std::string_view() : io.substr(nl + 1);
      for (std::string_view key : {"rchar: ", "wchar: "}) {
        if (line.starts_with(key)) c.chars += Number(line.substr(key.size()));
      }
      for (std::string_view key : {"read_bytes: ", "write_bytes: "}) {
        if (line.starts_with(key)) c.storage += Number(line.substr(key.size()));
      }
    }
    // What was read is about the pinned process only if it is still there
    // now (a live process keeps its number).
    if (Ended(pin)) continue;
    out.processes[pid] = c;
    out.disk_wait = out.disk_wait || disk_wait;
    for (std::int64_t child : children) pending.push_back(child);
  }
  return out;
}

std::vector<std::int64_t> ServerTree::Alive() const {
  std::vector<std::int64_t> out;
  for (const Member& m : members_) {
    if (!Ended(m.fd.Get())) out.push_back(m.pid);
  }
  return out;
}

bool ServerTree::Gone() const {
  return std::all_of(members_.begin(), members_.end(),
                     [](const Member& m) { return Ended(m.fd.Get()); });
}

bool ServerTree::WaitGone(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const Member& m : members_) {
    for (;;) {
      pollfd p{m.fd.Get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(TimeLeft(deadline).count()));
      if (r > 0) break;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  return true;
}

int ServerTree::Signal(int sig) const {
  int reached = 0;
  for (const Member& m : members_) {
    if (Ended(m.fd.Get())) continue;
    if (::syscall(SYS_pidfd_send_signal, m.fd.Get(), sig, nullptr, 0) == 0) ++reached;
  }
  return reached;
}

}  // namespace velmora::engines
