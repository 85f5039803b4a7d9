/*
 * Holds the executable path recorded at start-up behind a mutex, with a kernel fallback when none
 * was recorded, and resolves the home folder.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "autostart/autostart.h"

namespace velmora::autostart {
namespace {

std::mutex g_mu;
std::string g_executable;

}  // namespace

void SetExecutablePath(std::string path) {
  if (!path.empty() && path.front() != '/') {
    char cwd[4096];
    // If getcwd fails, the relative path is stored unchanged; otherwise "bin/velmora" run from
    // "/home/u" becomes "/home/u/bin/velmora".
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  std::lock_guard lock(g_mu);
  g_executable = std::move(path);
}

Result<std::string> ExecutablePath() {
  {
    std::lock_guard lock(g_mu);
    if (!g_executable.empty()) return g_executable;
  }
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length n. The lock is
  // already released, because this fallback reads no shared state.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::FromErrno("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail(Error("$HOME is not defined"));
}

}  // namespace velmora::autostart
