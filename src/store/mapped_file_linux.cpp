#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "base/unique_fd.h"
#include "store/mapped_file.h"

namespace velmora::store {

Status CheckMappedFileWritable(const std::string& path) {
  // Read-only and without blocking: only the file's flags are read, and
  // nothing at that name (a FIFO included) can hold the statement up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return Ok();
  int flags = 0;
  // A file system without these flags has no such files.
  if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return Ok();
  if ((flags & FS_IMMUTABLE_FL) != 0) {
    return Fail(Errorf("{} is immutable: the store cannot be written", path));
  }
  if ((flags & FS_APPEND_FL) != 0) {
    return Fail(Errorf("{} is append-only: the store cannot be written", path));
  }
  return Ok();
}

}  // namespace velmora::store
