#pragma once

#include <string>

#include "base/error.h"

namespace velmora::desktop {

// Writes a script with mode 0755, replacing any earlier content, and never
// through a symbolic link planted at its path. Creates the folder (0755)
// first; a failure there shows as the write error.
Status WriteScriptFile(const std::string& dir, const std::string& path, const std::string& content);

}  // namespace velmora::desktop
