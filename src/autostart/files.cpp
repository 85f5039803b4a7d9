/*
 * POSIX helpers for the autostart code: an existence test, recursive folder creation, a whole-file
 * write and tolerant removal. Each turns errno into an Error that names the operation and the
 * path.
 */
#include "autostart/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::autostart::detail {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status MakeDirs(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, so "/a/b" creates "/a" and then "/a/b"; a step
    // that already exists (EEXIST) is passed over.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir", partial, errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("mkdir", dir, errno));
  // mkdir also reports EEXIST when a plain file holds the name, so the final stat confirms the
  // target is a directory.
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir", dir, ENOTDIR));
  return Ok();
}

Status WriteFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove", path, errno));
  }
  return Ok();
}

}  // namespace velmora::autostart::detail
