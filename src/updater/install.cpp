/*
 * Finds the package an installation would use and starts the system's installer for it.
 * FindReadyPackage takes the target file of the process-wide progress record, or else a complete
 * package of the cached release. It then checks that the file exists and, when the cached release
 * gives a digest for that exact path, that the file matches it. ApplyUpdate publishes an
 * "installing" record and then either shows the package to the user or starts the installer on the
 * executable and pid from target_mu.
 */
#include "updater/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "updater/check.h"
#include "updater/download.h"
#include "updater/platform.h"
#include "updater/progress.h"

namespace velmora::updater {
namespace {

// Guards the install target set by the test seam; an empty path and pid 0 mean the running
// application's own.
std::mutex target_mu;
std::string target_executable;
pid_t target_pid = 0;

}  // namespace

void SetInstallTargetForTesting(std::string executable, pid_t pid) {
  std::lock_guard lock(target_mu);
  target_executable = std::move(executable);
  target_pid = pid;
}

Result<ReadyPackage> FindReadyPackage() {
  ReadyPackage pkg;
  pkg.path = GetCurrentProgress().target_file;
  ReleaseInfoPtr cached = GetCachedReleaseInfo();
  if (pkg.path.empty() && cached) {
    // CheckDownloadedPackage also publishes a "ready" record, so the progress record then names
    // this package.
    if (std::optional<UpdateProgress> ready = CheckDownloadedPackage(cached)) {
      pkg.path = ready->target_file;
    }
  }
  if (pkg.path.empty()) return Fail(Error("no update package is ready to install"));

  struct stat st;
  if (::stat(pkg.path.c_str(), &st) != 0) {
    return Fail(Wrap("update package file not found: ", Error::FromErrno("stat", pkg.path, errno)));
  }

  // Only the cached release knows the package's digest.
  if (cached && cached->has_update && !cached->sha256.empty() && PackagePath(*cached) == pkg.path) {
    pkg.sha256 = cached->sha256;
    if (Status ok = verifyFileSHA256(pkg.path, pkg.sha256); !ok) {
      return Fail(Wrap("integrity check failed: ", ok.error()));
    }
  }
  return pkg;
}

Status ApplyUpdate() {
  Result<ReadyPackage> pkg = FindReadyPackage();
  if (!pkg) return Fail(pkg.error());

  UpdateProgress installing;
  installing.phase = std::string(kPhaseInstalling);
  installing.target_file = pkg->path;
  updateProgressState(installing, nullptr);

  // A package whose digest is unknown is never installed unattended.
  if (pkg->sha256.empty()) return platform::Reveal(pkg->path);

  std::string executable;
  pid_t pid = 0;
  {
    std::lock_guard lock(target_mu);
    executable = target_executable;
    pid = target_pid;
  }
  // When the running executable cannot be found, the package is shown to the user instead of being
  // installed.
  if (executable.empty()) {
    Result<std::string> exe = platform::RunningExecutable();
    if (!exe) return platform::Reveal(pkg->path);
    executable = *exe;
  }
  if (pid == 0) pid = ::getpid();
  return platform::StartInstaller(pkg->path, executable, pid);
}

}  // namespace velmora::updater
