#pragma once

// Starting desktop helper programs (a file browser, a terminal, a browser)
// that outlive the call: the child runs in its own process group with the
// application's environment and a background thread reaps it, so the caller
// returns as soon as the program has started.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::desktop {

// argv[0] is the program (a path, or a name looked up on PATH).
using LaunchFunc = std::function<Status(const std::vector<std::string>& argv)>;

// Starts argv detached as described above; the start error otherwise.
Status LaunchDetached(const std::vector<std::string>& argv);

// The full path of an executable found on $PATH, or "" when there is none.
// A name holding "/" is checked as given.
std::string FindExecutable(const std::string& name);

}  // namespace velmora::desktop
