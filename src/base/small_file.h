#pragma once

// The small files the app keeps its state in (pid files, download records)
// lie in folders that other processes can write to. Reading one must neither
// block (a FIFO waits for a writer) nor fill the memory (a link to /dev/zero
// never ends), so only a regular file of bounded size is read.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace velmora {

// The whole content of the regular file `path` when it holds at most `limit`
// bytes. A symbolic link in the file's place is not followed. Errors:
// "open PATH: ..." when the file cannot be opened (SysErrno() is ENOENT for a
// missing file), "read PATH: not a regular file" for a link, FIFO, device,
// socket or folder, "read PATH: larger than LIMIT bytes", and "read PATH: ..."
// for a failed read.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

}  // namespace velmora
