#pragma once

// File steps shared by the autostart implementations.

#include <string>

#include "base/error.h"

namespace velmora::autostart::detail {

// True when the path can be examined (exists, whatever it is); false on any failure.
bool Exists(const std::string& path);

// mkdir -p with mode 0755.
Status MakeDirs(const std::string& dir);

// Writes the whole file with mode 0644 (for a new file), replacing any content.
Status WriteFile(const std::string& path, const std::string& content);

// Removes the file; a missing file counts as removed.
Status RemoveFile(const std::string& path);

}  // namespace velmora::autostart::detail
