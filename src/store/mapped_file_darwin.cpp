/*
 * Reads the file's flags with lstat and fails when the user or system immutable or append-only
 * flag is set.
 */
#include <sys/stat.h>

#include "store/mapped_file.h"

namespace velmora::store {

Status CheckMappedFileWritable(const std::string& path) {
  struct stat st {};
  // Any lstat failure, a missing file included, passes.
  if (::lstat(path.c_str(), &st) != 0) return Ok();
  if ((st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE)) != 0) {
    return Fail(Errorf("{} is immutable: the store cannot be written", path));
  }
  if ((st.st_flags & (UF_APPEND | SF_APPEND)) != 0) {
    return Fail(Errorf("{} is append-only: the store cannot be written", path));
  }
  return Ok();
}

}  // namespace velmora::store
