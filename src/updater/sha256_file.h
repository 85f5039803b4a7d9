#pragma once

// SHA-256 of a file, streamed. Kept apart so that it can merge with the
// engine downloader's own digest code.

#include <string>

#include "base/error.h"

namespace velmora::updater {

// 64 lower-case hexadecimal digits; the open or read failure otherwise.
Result<std::string> FileSHA256Hex(const std::string& path);

}  // namespace velmora::updater
