/*
 * Builds the application-data folder paths from the environment and creates those folders. Clean
 * normalizes a path lexically and Join joins elements and then cleans, so every derived path
 * (EnginesRoot, EnginePath and the rest) passes through Clean once, while AppDataRoot returns
 * VELMORA_DATA_DIR exactly as set. EnsureDirectories creates each root through MakeAll, which
 * creates the cleaned parent first and then the folder itself.
 */
#include "paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace velmora::paths {
namespace {

// An unset variable and one set to "" both come back empty, so callers treat the two cases alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// HOME, else the password database's entry for this user; empty when neither
// knows it.
std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  // sysconf may report no limit (-1); the buffer for the entry's strings is then 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return {};
}

// mkdir -p with mode 0755; an existing folder is fine.
Status MakeAll(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as an existing folder.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  // Create the parent first, then this folder.
  std::string clean = Clean(path);
  // A path with no slash, or with only the leading one ("/x"), has no parent to create here;
  // "a//b/" cleans to "a/b", and "a" is made first.
  auto slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st_parent = MakeAll(clean.substr(0, slash)); !st_parent) return st_parent;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Lost a race with another creator: fine if it is a folder now.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", path, err));
  }
  return Ok();
}

}  // namespace

// Example "a/./b/../../../c": a and b are pushed, the first ".." pops b, the second pops a, and
// the third finds no parts and, the path being relative, keeps ".."; the result is "../c". For
// "/../c" the ".." is dropped, giving "/c".
std::string Clean(std::string_view path) {
  if (path.empty()) return std::string(1, '.');
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept (this happens only in relative paths) is never cancelled by a later
      // one, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

// Example {"/root/", "", "engines"} gives "/root//engines", which cleans to "/root/engines". When
// every element is empty the result is "" rather than Clean's ".".
std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return {};
  return Clean(joined);
}

std::string AppDataRoot() {
  std::string dir = Env("VELMORA_DATA_DIR");
  if (!dir.empty()) return dir;
  std::string xdg = Env("XDG_DATA_HOME");
  if (!xdg.empty()) return Join({xdg, "Velmora"});
  return Join({HomeDir(), ".local/share/Velmora"});
}

std::string EnginesRoot() { return Join({AppDataRoot(), "engines"}); }
std::string InstancesRoot() { return Join({AppDataRoot(), "instances"}); }
std::string UpdatesRoot() { return Join({AppDataRoot(), "updates"}); }

std::string EnginePath(std::string_view engine, std::string_view version) {
  return Join({EnginesRoot(), fmt::format("{}-{}", engine, version)});
}

std::string InstancePath(std::string_view id) { return Join({InstancesRoot(), id}); }

Status EnsureDirectories() {
  // The first failure ends the loop; because MakeAll creates missing parents itself, the later
  // roots would not depend on the order.
  for (const std::string& dir : {AppDataRoot(), EnginesRoot(), InstancesRoot(), UpdatesRoot()}) {
    if (auto st = MakeAll(dir); !st) return st;
  }
  return Ok();
}

}  // namespace velmora::paths
