#pragma once

// Running a helper program to its end from a test.

#include <string>
#include <vector>

namespace velmora::testing {

// Runs argv (argv[0] looked up on PATH) with the test's environment and waits
// for it; its exit status, or -1 when it could not start or was killed.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace velmora::testing
