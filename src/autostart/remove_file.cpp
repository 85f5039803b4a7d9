#include "autostart/remove_file.h"

#include <unistd.h>

#include <cerrno>

namespace velmora::autostart::detail {

// Deletes a file and treats a missing one (ENOENT) as success, so disabling twice still succeeds.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove", path, errno));
  }
  return Ok();
}

}  // namespace velmora::autostart::detail
