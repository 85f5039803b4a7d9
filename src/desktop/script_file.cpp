#include "desktop/script_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/small_file.h"
#include "engines/files.h"

namespace velmora::desktop {

Status WriteScriptFile(const std::string& dir, const std::string& path,
                       const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  // A FIFO or link left in the script's place is refused, never waited on
  // or written through.
  auto file = OpenOwnFile(path, OwnFileUse::kReplace);
  if (!file) return Fail(file.error());
  // An earlier file may carry another mode; the script must be runnable.
  if (::fchmod(file->fd.Get(), 0755) != 0) return Fail(Error::FromErrno("chmod", path, errno));
  const int fd = file->fd.Release();
  return engines::WriteAllAndClose(fd, path, content);
}

}  // namespace velmora::desktop
