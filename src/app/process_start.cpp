#include "app/process_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace velmora::app {

void EnsureStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so the lowest free one is `fd`.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? kDescriptorsWanted
                                              : std::min<rlim_t>(lim.rlim_max, kDescriptorsWanted);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

std::string AlreadyRunningText(const std::string& root) {
  return "Velmora is already running with the data folder " + root;
}

std::string CannotLockText(const std::string& root, const Error& cause) {
  return "Velmora cannot lock the data folder " + root + ": " + cause.Text();
}

namespace {

// The open descriptor of the lock file, or the system's reason. A file this
// account cannot write (left by a run under sudo, on a read-only mount, in a
// folder it may only read) is still locked through a descriptor opened for
// reading: flock needs no write access, and every process of ours takes the
// same lock whichever way it opened the file.
Result<int> OpenLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == EACCES || err == EROFS || err == EPERM) {
    // Non-blocking only so that a FIFO in its place cannot hold the start.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) return fd;
  }
  // The first reason says why the file could not be made or written; a
  // missing file behind it would only hide that.
  return Fail(Error::FromErrno("open", path, err));
}

}  // namespace

Status LockDataFolder(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) {
    Error cause = Error::FromErrno("mkdir", root, ec.value());
    return Fail(Error(CannotLockText(root, cause), cause));
  }
  const std::string path = root + "/velmora.lock";
  // Never closed: the lock lasts as long as the process. Close-on-exec, so
  // that a server started by this process cannot keep the folder locked.
  Result<int> opened = OpenLockFile(path);
  if (!opened) return Fail(Error(CannotLockText(root, opened.error()), opened.error()));
  const int fd = *opened;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Error(AlreadyRunningText(root)));
    Error cause = Error::FromErrno("lock", path, err);
    return Fail(Error(CannotLockText(root, cause), cause));
  }
  return Ok();
}

bool HoldDataFolder(const std::string& root) {
  Status held = LockDataFolder(root);
  if (held) return true;
  std::string line = held.error().Text() + "\n";
  std::fputs(line.c_str(), stderr);
  return false;
}

}  // namespace velmora::app
