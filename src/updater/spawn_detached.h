#pragma once

// Starts a program that must outlive this process: in a session of its own,
// standard streams on the null device, no other descriptor inherited. It is
// not waited for by the caller; a background thread reaps it so that it never
// lingers as a zombie while this process runs.

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::updater {

// argv[0] is looked up through PATH. Fails only when the program cannot be
// started (the system's error of that start).
Status SpawnDetached(const std::vector<std::string>& argv);

}  // namespace velmora::updater
