#pragma once

// The files the app keeps for itself (pid files, download records, the
// servers' logs, partial downloads) lie in folders that other processes can
// write to. Opening one must neither block (a FIFO waits for its other end)
// nor lead elsewhere (a link sends the writes into whatever file it names),
// and reading one must not fill the memory (a device never ends): only a
// regular file, found in the file's own place, is opened.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace velmora {

enum class OwnFileUse {
  kRead,
  kAppend,   // writes go to its end; created (0644) when missing
  kReplace,  // writes start from empty; created (0644) when missing, emptied
             // only once it is known to be a regular file
};

struct OwnFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // when it was opened; 0 for kReplace
};

// Opens the regular file at `path` for `use`, at once: a symbolic link in
// its place is not followed, and a FIFO, socket, device or folder there is
// refused before anything is read or written. The descriptor is
// close-on-exec and blocking, as for any regular file. Errors: "open PATH:
// not a regular file" (IsNotRegularFile holds), else the system's, such as
// "open PATH: no such file or directory" (SysErrno() ENOENT) or, for a
// folder opened for writing, "open PATH: is a directory".
Result<OwnFile> OpenOwnFile(const std::string& path, OwnFileUse use);

// True for OpenOwnFile's refusal of what is not a regular file.
bool IsNotRegularFile(const Error& error);

// Fails at once, naming the folder, unless `path` itself is a folder or
// nothing: a symbolic link in its place (even one to a folder) is not
// followed, and a file, FIFO or device there is no folder. `what` names the
// folder's use in the error: "WHAT PATH: a symbolic link, not a folder" or
// "WHAT PATH: not a folder" (IsNotOwnFolder holds), else the system's
// "stat PATH: ...". A missing folder is no error: it is made when needed.
Status CheckOwnFolder(std::string_view what, const std::string& path);

// True for CheckOwnFolder's refusal.
bool IsNotOwnFolder(const Error& error);

// The whole content of the regular file `path` when it holds at most `limit`
// bytes, opened as OpenOwnFile does. Errors: "open PATH: ..." when the file
// cannot be opened (SysErrno() is ENOENT for a missing file), "read PATH:
// not a regular file" for a link, FIFO, device, socket or folder, "read
// PATH: larger than LIMIT bytes", and "read PATH: ..." for a failed read.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

}  // namespace velmora
