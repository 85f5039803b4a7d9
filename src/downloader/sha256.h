#pragma once

// SHA-256 of a file, streamed through a 64 KiB buffer. Shared by the engine
// downloader and the application's update download.

#include <string>

#include "base/error.h"

namespace velmora::downloader {

// 64 lower-case hexadecimal digits; the open or read failure otherwise.
Result<std::string> FileSHA256Hex(const std::string& path);

}  // namespace velmora::downloader
