#pragma once

// What every entry of the program does before anything else: standard
// streams that exist, and one process per data folder.
//
//   app::EnsureStandardStreams();
//   if (!app::HoldDataFolder(paths::AppDataRoot())) ::_exit(1);

#include <string>

#include "base/error.h"

namespace velmora::app {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A process
// started with one of them closed would otherwise hand that number to its
// next socket or file, and a child that keeps the standard streams would
// inherit it.
void EnsureStandardStreams();

// "Velmora is already running with the data folder ROOT".
std::string AlreadyRunningText(const std::string& root);

// Takes an exclusive lock on ROOT/velmora.lock (making ROOT when missing) and
// keeps it, close-on-exec, until the process ends. Fails with
// AlreadyRunningText(root) when another process holds it, or with the system's
// reason when it cannot be taken at all.
Status LockDataFolder(const std::string& root);

// LockDataFolder for an entry: returns false, with the reason written to
// standard error, only when another process holds the folder, and the caller
// then ends at once with a non-zero status. A lock that cannot be taken for
// any other reason is reported as a warning and the run goes on: the manager
// reports such a folder itself.
bool HoldDataFolder(const std::string& root);

}  // namespace velmora::app
