#pragma once

// The few file-system steps the engine adapters take, with the error texts
// they report ("mkdir /a/b: permission denied", "open /a/f: ...").

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::engines {

// 0 when a status query on `path` (following symbolic links) succeeds, else
// the errno it failed with.
int StatErrno(const std::string& path);

// True when a status query on `path` succeeds, whatever it finds.
inline bool Exists(const std::string& path) { return StatErrno(path) == 0; }

// Creates `path` and every missing parent with `mode` (before the umask). An
// existing folder is fine; anything else in the way is an error.
Status MkdirAll(const std::string& path, mode_t mode);

// Writes all of `content` to the open descriptor `fd`, then closes it, also
// on failure. `path` names the file in errors.
Status WriteAllAndClose(int fd, const std::string& path, const std::string& content);

// Creates or truncates `path` (0644 when created) and writes `content`.
Status WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// Replaces `path` as a whole: `content` goes to a new file beside it, which
// is then renamed over it, so a reader sees the old file or the new one and
// never a half-written one. The temporary file is removed on failure.
Status ReplaceFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// Removes `path` and everything below it; a missing path is no error.
// Symbolic links are removed, never followed.
Status RemoveAll(const std::string& path);

// Where an initialisation builds a data folder before moving it into place:
// a sibling of `data_dir`, so that the move is one rename on one file system
// and a data folder that exists is always a complete one. What a killed
// attempt leaves there is never mistaken for data.
std::string StagingDir(const std::string& data_dir);

// Renames `from` to `to` ("rename FROM TO: ..." on failure). A folder may
// replace an empty folder, never one with content.
Status Rename(const std::string& from, const std::string& to);

// The names of the folders directly inside `dir`, in ascending byte order.
// Symbolic links, also those to folders, are not folders here.
Result<std::vector<std::string>> ListFolders(const std::string& dir);

// The folder part of `path` (everything before the last element), cleaned.
std::string DirOf(const std::string& path);

}  // namespace velmora::engines
