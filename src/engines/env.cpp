/*
 * Builds the environment that engine tools are spawned with. Inherited entries are copied from
 * environ, except the library-path variable, PATH and every name that `extras` sets. The new
 * library path, the new PATH and then the extras are appended after them. NameOf takes the name
 * out of an entry, so inherited entries and extras are matched by the same rule, and LibDirFor
 * derives the lib folder from `bin_dir`.
 */
#include "engines/env.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "paths/paths.h"

extern char** environ;

namespace velmora::engines {
namespace {

// The folder `lib` beside the given bin folder: everything up to the last
// slash, cleaned, joined with "lib".
std::string LibDirFor(std::string_view bin_dir) {
  // For "/e/8.0/bin" the slash sits at index 6, so the parent is Clean of "/e/8.0/" and the result
  // is Clean of that parent joined to "/lib". A folder with no slash gets Clean of an empty
  // parent.
  auto slash = bin_dir.rfind('/');
  std::string parent = paths::Clean(slash == std::string_view::npos ? std::string_view()
                                                                    : bin_dir.substr(0, slash + 1));
  return paths::Clean(parent + "/lib");
}

// An entry without '=' counts as a name on its own, so "FOO" and "FOO=1" both match the name FOO.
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
  // The walk stops at a null environ or at its null terminator.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (std::find(replaced.begin(), replaced.end(), NameOf(entry)) != replaced.end()) continue;
    env.emplace_back(entry);
  }

  const std::string lib_dir = LibDirFor(bin_dir);
  const char* old_lib = std::getenv(lib_var.c_str());
  std::string lib_entry = lib_var + "=" + lib_dir;
  // An unset or empty old value adds nothing, so the library path never ends with a separator.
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

  // Extras come last, and their inherited entries were dropped above, so each name occurs once
  // unless `extras` itself repeats it.
  env.insert(env.end(), extras.begin(), extras.end());
  return env;
}

}  // namespace velmora::engines
