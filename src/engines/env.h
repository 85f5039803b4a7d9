#pragma once

// The environment engine tools run with: the engine's own lib folder on the
// platform's library path and its bin and lib folders first on PATH, so a
// tool finds the libraries and sibling tools of its own engine version before
// anything installed on the system.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::engines {

// The application's environment followed by
//   LIBVAR=<bin_dir/../lib>[:<old LIBVAR>]
//   PATH=<bin_dir>:<bin_dir/../lib>:<old PATH>
// and then `extras` (NAME=value) in order, where LIBVAR is
// LibraryPathVariable(). Inherited entries with any of those names are left
// out, so each name occurs once and the appended value is the one a child
// sees whichever end of the list its getenv reads from.
std::vector<std::string> PrepareEnv(std::string_view bin_dir,
                                    const std::vector<std::string>& extras = {});

// The variable the dynamic loader searches for shared libraries on this
// system: LD_LIBRARY_PATH on Linux, DYLD_LIBRARY_PATH on macOS.
std::string_view LibraryPathVariable();

}  // namespace velmora::engines
