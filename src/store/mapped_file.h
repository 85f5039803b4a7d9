#pragma once

// SQLite keeps the index of its write-ahead log in velmora.db-shm, mapped
// into memory, and writes it on every statement, reads included. A write
// into a mapped file that the system will no longer let change (one made
// immutable or append-only while it is mapped) is answered with SIGBUS,
// which ends the whole program. Such a file is found here before SQLite
// touches it, so the statement is refused instead.

#include <string>

#include "base/error.h"

namespace velmora::store {

// Fails, naming `path`, when the file there may not be written in place;
// succeeds for a writable file and for one that is not there (SQLite makes
// it as it needs it).
Status CheckMappedFileWritable(const std::string& path);

}  // namespace velmora::store
