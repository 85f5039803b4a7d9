#include "desktop/script_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace velmora::desktop {

Status WriteScriptFile(const std::string& dir, const std::string& path,
                       const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  // An earlier file may carry another mode; the script must be runnable.
  if (::fchmod(fd, 0755) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("chmod", path, err));
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

}  // namespace velmora::desktop
