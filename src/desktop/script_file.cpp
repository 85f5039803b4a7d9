#include "desktop/script_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engines/files.h"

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
  return engines::WriteAllAndClose(fd, path, content);
}

}  // namespace velmora::desktop
