#include "app/process_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

std::string AlreadyRunningText(const std::string& root) {
  return "Velmora is already running with the data folder " + root;
}

Status LockDataFolder(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Fail(Error::FromErrno("mkdir", root, ec.value()));
  const std::string path = root + "/velmora.lock";
  // Never closed: the lock lasts as long as the process. Close-on-exec, so
  // that a server started by this process cannot keep the folder locked.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Error(AlreadyRunningText(root)));
    return Fail(Error::FromErrno("lock", path, err));
  }
  return Ok();
}

bool HoldDataFolder(const std::string& root) {
  Status held = LockDataFolder(root);
  if (held) return true;
  const bool elsewhere = held.error().Is(AlreadyRunningText(root));
  std::string line = (elsewhere ? "" : "WARN: ") + held.error().Text() + "\n";
  std::fputs(line.c_str(), stderr);
  return !elsewhere;
}

}  // namespace velmora::app
