#include <cctype>
#include <string>

#include "downloader/internal.h"
#include "downloader/sha256.h"

namespace velmora::downloader {
namespace {

constexpr std::string_view kPlaceholderPrefix = "placeholder-";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Status verifySHA256(const std::string& path, const std::string& expected) {
  // An archive is only installed when it matches a real digest from the
  // manifest; without one nothing vouches for what was downloaded.
  if (expected.empty()) {
    return Fail(Error("no SHA-256 digest is listed for this archive; it cannot be verified"));
  }
  if (expected.starts_with(kPlaceholderPrefix)) {
    return Fail(
        Errorf("the listed SHA-256 digest \"{}\" is a placeholder; the archive cannot be verified",
               expected));
  }

  Result<std::string> digest = FileSHA256Hex(path);
  if (!digest) return Fail(digest.error());
  const std::string& actual = *digest;
  // Digests are published in either case; the value is what counts.
  if (Lower(expected) == actual) return Ok();
  return Fail(Errorf("SHA256 mismatch:\n  expected: {}\n  actual:   {}", expected, actual));
}

}  // namespace velmora::downloader
