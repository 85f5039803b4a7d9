#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "engines/process_fds.h"

namespace velmora::engines::internal {

int MarkCloseOnExecFrom(int first) {
  // One system call covers every descriptor, however high; kernels before
  // 5.11 lack the flag, and the walk below does the same job slower.
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return 0;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  rlim_t top = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  return 0;
}

}  // namespace velmora::engines::internal
