#pragma once

// What differs between systems in installing an update: the package this
// system installs by itself, how the installer is started and how a package
// is shown to the user. One implementation per system (platform_<os>.cpp).

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::updater::platform {

// The lower-case file-name suffix of the package this system installs by
// itself; it also ends a package name that the URL cannot give.
std::string_view PackageSuffix();

// The absolute path of the running executable as the system reports it;
// the application's folder is the one that holds it.
Result<std::string> RunningExecutable();

// Starts the installer for the package, to run once the process `pid` has
// ended; `executable` is the running application's executable. A package
// that cannot be installed here is shown to the user instead (Reveal). Fails
// only when nothing at all could be started.
Status StartInstaller(const std::string& package, const std::string& executable, pid_t pid);

// Shows a package to the user, for installing it by hand. The start's
// failure, or none.
Status Reveal(const std::string& path);

}  // namespace velmora::updater::platform
