/*
 * Starts helper programs without a shell and judges them by how they end within a grace period,
 * and resolves a program name against $PATH. LaunchHelper spawns with output discarded, waits,
 * then hands a child still running to a detached thread that waits on it.
 */
#include "desktop/launch.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "engines/process.h"

namespace velmora::desktop {

Status LaunchHelper(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  if (argv.empty()) return Fail(Error("launch: no program"));
  engines::SpawnOptions options;
  options.path = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.output = engines::OutputMode::kDiscard;
  auto child = engines::Process::Spawn(options);
  if (!child) return Fail(child.error());
  auto ended = child->WaitFor(grace);
  // Only a status that arrived within the grace counts; a wait error or no status yet falls
  // through to the reaper thread.
  if (ended && ended->has_value()) {
    const engines::ExitStatus& status = **ended;
    if (status.Success()) return Ok();
    // rfind gives npos for a bare name and npos + 1 wraps to 0, so "xdg-open" stays whole and
    // "/usr/bin/xdg-open" becomes "xdg-open".
    const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    if (status.Exited()) return Fail(Errorf("{} exited with status {}", name, status.code));
    return Fail(Errorf("{} ended: {}", name, status.Text()));
  }
  // Still running (a browser or terminal that stays): the reaper owns the
  // handle from here.
  std::thread([proc = std::move(*child)]() mutable { (void)proc.Wait(); }).detach();
  return Ok();
}

Status LaunchDetached(const std::vector<std::string>& argv) {
  return LaunchHelper(argv, kHelperGrace);
}

std::string FindExecutable(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : "";
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing colon yield one last empty entry, searched as ".": PATH "/usr/bin:"
  // tries /usr/bin/NAME, then ./NAME.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string_view dir(dirs.data() + start, end - start);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace velmora::desktop
