// Linux: the application is the folder that holds its executable and the
// marker file; its package is a gzip-compressed tar holding that folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "updater/install_scripts.h"
#include "updater/platform.h"
#include "updater/spawn_detached.h"

namespace velmora::updater::platform {
namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view PackageSuffix() { return ".tar.gz"; }

// The kernel's view: absolute, whatever path or link the program was started
// through, so a start as ./velmora from inside the folder is found as well.
Result<std::string> RunningExecutable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Fail(Error::FromErrno("readlink", "/proc/self/exe", errno));
  std::string path(buf.data(), static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Status Reveal(const std::string& path) { return SpawnDetached({"xdg-open", path}); }

Status StartInstaller(const std::string& package, const std::string& executable, pid_t pid) {
  const std::string folder = Parent(executable);
  if (folder.empty() || folder == "/" || !IsRegularFile(folder + "/" + std::string(kAppMarker))) {
    return Reveal(package);  // not an installed application folder
  }
  if (!AsciiLower(package).ends_with(PackageSuffix())) return Reveal(package);

  // Private, and beside the folder so that the swap is a rename.
  std::string staging = Parent(folder);
  staging += staging == "/" ? ".velmora-update-XXXXXX" : "/.velmora-update-XXXXXX";
  std::vector<char> buf(staging.begin(), staging.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Reveal(package);
  staging = buf.data();

  const std::string name = executable.substr(folder.size() + 1);
  Status started =
      SpawnDetached(ShellCommand(TarInstallerScript(), pid, {package, staging, folder, name}));
  if (!started) {
    ::rmdir(staging.c_str());
    return Reveal(package);
  }
  return Ok();
}

}  // namespace velmora::updater::platform
