#pragma once

#include <string>

#include "base/error.h"

namespace velmora::autostart::detail {

// Removes a file; one that does not exist counts as removed.
Status RemoveFile(const std::string& path);

}  // namespace velmora::autostart::detail
