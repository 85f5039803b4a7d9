// macOS: the application is its ".app" bundle; disk images and zip archives
// are installed by script, every other package is opened for the user.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "autostart/autostart.h"
#include "updater/install_scripts.h"
#include "updater/platform.h"
#include "updater/spawn_detached.h"

namespace velmora::updater::platform {

std::string_view PackageSuffix() { return ".dmg"; }

// A relative start path counts from the working directory, which the
// application never changes.
Result<std::string> RunningExecutable() {
  Result<std::string> exe = autostart::ExecutablePath();
  if (!exe) return exe;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(*exe, ec);
  if (ec) return Fail(Error::FromErrno("absolute", *exe, ec.value()));
  return abs.string();
}

Status Reveal(const std::string& path) { return SpawnDetached({"open", path}); }

Status StartInstaller(const std::string& package, const std::string& executable, pid_t pid) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::optional<DarwinInstall> plan = PlanDarwinInstall(package, executable, pid, now_ns);
  if (!plan) return Reveal(package);
  std::error_code ignored;
  std::filesystem::create_directories(plan->work_dir, ignored);
  if (!SpawnDetached(plan->argv)) return Reveal(package);
  return Ok();
}

}  // namespace velmora::updater::platform
