#pragma once

// Reading files in tests.

#include <filesystem>
#include <string>

namespace velmora::testing {

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);

}  // namespace velmora::testing
