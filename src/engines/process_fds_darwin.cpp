/*
 * Walks each descriptor number from `first` up to the soft open-file limit and sets close-on-exec
 * on it with fcntl.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "engines/process_fds.h"

namespace velmora::engines::internal {

int MarkCloseOnExecFrom(int first) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  // With no soft limit, OPEN_MAX caps the walk.
  rlim_t top = limit.rlim_cur == RLIM_INFINITY ? OPEN_MAX : limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    // Unopened numbers just make fcntl fail, and that result is ignored.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  return 0;
}

}  // namespace velmora::engines::internal
