#pragma once

// Starting desktop helper programs (a file browser, a terminal, a browser)
// that may outlive the call: the child runs in its own process group with the
// application's environment. The call waits a short while (kHelperGrace) for
// the helper: one that ends in that time with a non-zero status has failed
// (xdg-open without a handler exits 3), one still running has succeeded and a
// background thread reaps it later.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::desktop {

// argv[0] is the program (a path, or a name looked up on PATH).
using LaunchFunc = std::function<Status(const std::vector<std::string>& argv)>;

inline constexpr std::chrono::milliseconds kHelperGrace{2000};

// Starts argv as described above, waiting `grace` for it. Errors: the start
// error, or "<program> exited with status N" / "<program> ended: signal:
// killed" (the program's base name) for a helper that failed in that time.
Status LaunchHelper(const std::vector<std::string>& argv, std::chrono::milliseconds grace);

// LaunchHelper with kHelperGrace.
Status LaunchDetached(const std::vector<std::string>& argv);

// The full path of an executable found on $PATH, or "" when there is none.
// A name holding "/" is checked as given.
std::string FindExecutable(const std::string& name);

}  // namespace velmora::desktop
