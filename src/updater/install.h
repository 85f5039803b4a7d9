#pragma once

// Update installation: hands the downloaded package to an installer that
// runs after the application has quit, replaces the application with the new
// version and starts it. A package that cannot be installed automatically is
// shown to the user instead.

#include <sys/types.h>
#include <string>

#include "base/error.h"

namespace velmora::updater {

struct ReadyPackage {
  std::string path;
  std::string sha256;  // the digest it matched; empty when none is known
};

// The package an installation would use: the progress record's target file,
// else a complete package of the cached release. A package with a known
// digest must still match it. Nothing is stopped or started here, so the
// application asks this before it stops anything. Errors:
//   "no update package is ready to install"
//   "update package file not found: %w"
//   "integrity check failed: %w"
Result<ReadyPackage> FindReadyPackage();

// Finds the ready package (FindReadyPackage), publishes the phase
// "installing" and starts the installer, or shows the package to the user
// when it has no digest or cannot be installed here. No error means that
// something was started and the application should now quit.
Status ApplyUpdate();

// Test seam: the executable and process id the installer acts on (the
// running application's by default); an empty path and pid 0 restore them.
void SetInstallTargetForTesting(std::string executable, pid_t pid);

}  // namespace velmora::updater
