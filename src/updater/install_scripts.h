#pragma once

// The installer scripts that replace the application after it has quit. Each
// script is fixed text: the process id and every path reach `sh` as
// positional arguments ($1, $2, ...), so no path can change what it runs.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updater {

// Marker file that identifies an application folder on Linux; the packaging
// step writes it next to the executable, and the installer looks for it in
// the package.
inline constexpr std::string_view kAppMarker = ".velmora-app";

// macOS disk image: $1 pid, $2 image, $3 mount point, $4 bundle.
std::string_view DmgInstallerScript();
// macOS zip archive: $1 pid, $2 archive, $3 unpack folder, $4 bundle.
std::string_view ZipInstallerScript();
// Linux gzip-compressed tar: $1 pid, $2 package, $3 private staging folder
// beside the application folder, $4 application folder, $5 executable's name.
std::string_view TarInstallerScript();

// The command line that runs a script: sh -c SCRIPT NAME ARG...
std::vector<std::string> ShellCommand(std::string_view script, pid_t pid,
                                      const std::vector<std::string>& args);

}  // namespace velmora::updater

namespace velmora::updater {

// How macOS installs a package: the script's command line and its work folder
// (mount point or unpack folder).
struct DarwinInstall {
  std::vector<std::string> argv;
  std::string work_dir;
};

// The bundle is the executable's path up to its last ".app". Nothing when the
// application does not run from a bundle or the package is neither a disk
// image nor a zip archive: the package is then opened for the user.
std::optional<DarwinInstall> PlanDarwinInstall(const std::string& package,
                                               const std::string& executable, pid_t pid,
                                               int64_t now_ns);

}  // namespace velmora::updater
