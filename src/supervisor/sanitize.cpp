#include "supervisor/sanitize.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "paths/paths.h"

namespace velmora::supervisor {
namespace {

// Engine executables treated by name even when nothing else marks them
// (archives built on some systems drop the execute bits).
constexpr std::array<std::string_view, 13> kKnownTools = {
    "postgres", "pg_ctl",   "initdb",        "pg_isready", "psql",         "mysqld",   "mysqladmin",
    "mysql",    "mariadbd", "mariadb-admin", "mariadb",    "redis-server", "redis-cli"};

constexpr std::array<std::string_view, 3> kRunPaths = {"@executable_path/../lib",
                                                       "@loader_path/../lib", "@loader_path/.."};

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The part of the name from its last ".", or "" without one.
std::string_view Extension(std::string_view path) {
  std::string_view name = BaseName(path);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool IsTreated(const std::string& path, const struct stat& st) {
  auto slash = path.rfind('/');
  std::string parent = paths::Clean(slash == std::string::npos ? "" : path.substr(0, slash + 1));
  if (BaseName(parent) == "bin") return true;
  std::string_view ext = Extension(path);
  if (ext == ".dylib" || ext == ".so") return true;
  if ((st.st_mode & 0111) != 0) return true;
  return std::find(kKnownTools.begin(), kKnownTools.end(), BaseName(path)) != kKnownTools.end();
}

// A link's target must stay inside the tree: the treatment changes what a
// path points to (mode, binary contents, signature), and nothing outside the
// unpacked engine is ours to change.
bool StaysInside(const std::string& path, const std::string& real_root) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  std::string_view r(resolved);
  return r == real_root || (r.size() > real_root.size() && r.starts_with(real_root) &&
                            (real_root == "/" || r[real_root.size()] == '/'));
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

class Treatment {
 public:
  Treatment(ToolRunner* runner, std::string real_root)
      : runner_(runner), real_root_(std::move(real_root)) {}

  // Visits `path` and, for a folder, its entries in byte order of their
  // names, each folder right after itself. Links are never followed into
  // folders; an entry that cannot be read is passed over.
  void Walk(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    TreatFile(path, st);
    if (!S_ISDIR(st.st_mode)) return;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) Walk(paths::Join({path, name}));
  }

 private:
  void TreatFile(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return;
    if (!IsTreated(path, st)) return;
    if (S_ISLNK(st.st_mode) && !StaysInside(path, real_root_)) return;
    chmod(path.c_str(), 0755);
    if (runner_ == nullptr) return;
    if (auto listing = runner_->Run("otool", {"-L", path})) {
      for (const auto& lib : LibrariesToRewrite(*listing)) {
        (void)runner_->Run("install_name_tool",
                           {"-change", lib, "@rpath/" + std::string(BaseName(lib)), path});
      }
      for (auto run_path : kRunPaths) {
        (void)runner_->Run("install_name_tool", {"-add_rpath", std::string(run_path), path});
      }
    }
    (void)runner_->Run("codesign", {"--force", "--sign", "-", path});
  }

  ToolRunner* runner_;
  std::string real_root_;
};

}  // namespace

std::vector<std::string> LibrariesToRewrite(std::string_view otool_output) {
  std::vector<std::string> libs;
  size_t pos = 0;
  while (pos <= otool_output.size()) {
    size_t nl = otool_output.find('\n', pos);
    if (nl == std::string_view::npos) nl = otool_output.size();
    std::string line = Trim(otool_output.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() != '/') continue;
    std::string lib = line.substr(0, line.find_first_of(" \t\n\r\v\f"));
    if (lib.starts_with("/usr/lib") || lib.starts_with("/System")) continue;
    libs.push_back(std::move(lib));
  }
  return libs;
}

Status SanitizeExtractedEngine(const std::string& root, ToolRunner* runner) {
  if (runner != nullptr) (void)runner->Run("xattr", {"-cr", root});
  char resolved[PATH_MAX];
  std::string real_root = realpath(root.c_str(), resolved) != nullptr ? resolved : root;
  Treatment(runner, std::move(real_root)).Walk(root);
  return Ok();
}

Status SanitizeExtractedEngine(const std::string& root) {
  auto runner = PlatformToolRunner();
  return SanitizeExtractedEngine(root, runner.get());
}

}  // namespace velmora::supervisor
