/*
 * Reads a whole file in binary mode, so the bytes come back untranslated.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace velmora::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmora::testing
