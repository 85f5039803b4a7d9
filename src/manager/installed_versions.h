#pragma once

// The engine versions already unpacked under the engines folder: they serve
// without any manifest listing them.

#include <string>
#include <vector>

#include "domain/types.h"
#include "engines/engine_runner.h"

namespace velmora::manager {

// The versions of `engine` unpacked under the engines folder, newest first
// (compared number by number); folders still being unpacked do not count.
std::vector<std::string> InstalledVersions(const domain::EngineType& engine,
                                           const engines::EngineRunner& runner);

}  // namespace velmora::manager
