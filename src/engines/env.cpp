#include "engines/env.h"

#include <algorithm>
#include <cstdlib>
#include <string>

extern char** environ;

namespace velmora::engines {
namespace {

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// "x/.." go away, ".." above the root stays at the root, and an empty
// result is ".". No file system access.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The folder `lib` beside the given bin folder: everything up to the last
// slash, cleaned, joined with "lib".
std::string LibDirFor(std::string_view bin_dir) {
  auto slash = bin_dir.rfind('/');
  std::string parent = CleanPath(slash == std::string_view::npos ? std::string_view()
                                                                 : bin_dir.substr(0, slash + 1));
  return CleanPath(parent + "/lib");
}

std::string_view NameOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> PrepareEnv(std::string_view bin_dir,
                                    const std::vector<std::string>& extras) {
  const std::string lib_var(LibraryPathVariable());
  std::vector<std::string_view> replaced = {lib_var, "PATH"};
  for (const auto& extra : extras) replaced.push_back(NameOf(extra));

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (std::find(replaced.begin(), replaced.end(), NameOf(entry)) != replaced.end()) continue;
    env.emplace_back(entry);
  }

  const std::string lib_dir = LibDirFor(bin_dir);
  const char* old_lib = std::getenv(lib_var.c_str());
  std::string lib_entry = lib_var + "=" + lib_dir;
  if (old_lib != nullptr && *old_lib != '\0') {
    lib_entry += ':';
    lib_entry += old_lib;
  }
  env.push_back(std::move(lib_entry));

  const char* old_path = std::getenv("PATH");
  std::string path_entry = "PATH=";
  path_entry += bin_dir;
  path_entry += ':';
  path_entry += lib_dir;
  path_entry += ':';
  if (old_path != nullptr) path_entry += old_path;
  env.push_back(std::move(path_entry));

  env.insert(env.end(), extras.begin(), extras.end());
  return env;
}

}  // namespace velmora::engines
