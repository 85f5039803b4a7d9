#pragma once

// What every entry of the program does before anything else: standard
// streams that exist, and one process per data folder.
//
//   app::EnsureStandardStreams();
//   app::RaiseDescriptorLimit();
//   if (!app::HoldDataFolder(paths::AppDataRoot())) ::_exit(1);

#include <string>

#include "base/error.h"

namespace velmora::app {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A process
// started with one of them closed would otherwise hand that number to its
// next socket or file, and a child that keeps the standard streams would
// inherit it.
void EnsureStandardStreams();

// Raises the soft limit of open descriptors to the hard limit (at most
// kDescriptorsWanted). Every process of a server that a stop or start follows
// is pinned by a descriptor of its own, and fifty servers of twenty processes
// each would pass the common default of 1,024; a process that cannot be pinned
// is not followed.
inline constexpr unsigned long kDescriptorsWanted = 65536;
void RaiseDescriptorLimit();

// "Velmora is already running with the data folder ROOT".
std::string AlreadyRunningText(const std::string& root);

// "Velmora cannot lock the data folder ROOT: " and the cause, which names the
// file and the system's reason.
std::string CannotLockText(const std::string& root, const Error& cause);

// Takes an exclusive lock on ROOT/velmora.lock (making ROOT when missing) and
// keeps it, close-on-exec, until the process ends. A lock file this account
// may read but not write is locked all the same. Fails with
// AlreadyRunningText(root) when another process holds it, or with
// CannotLockText when it cannot be taken at all.
Status LockDataFolder(const std::string& root);

// LockDataFolder for an entry: returns false, with the reason written to
// standard error, when the folder is not held by this process, and the caller
// then ends at once with a non-zero status, having changed nothing. A folder
// that cannot be locked is refused like one that is held: running on it
// unlocked could share one store between two applications.
bool HoldDataFolder(const std::string& root);

}  // namespace velmora::app
