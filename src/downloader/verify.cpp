#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "downloader/internal.h"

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

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error("sha256: cannot initialise the digest"));
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string actual;
  for (unsigned i = 0; i < len; ++i) {
    actual += kHex[md[i] >> 4];
    actual += kHex[md[i] & 15];
  }
  // Digests are published in either case; the value is what counts.
  if (Lower(expected) == actual) return Ok();
  return Fail(Errorf("SHA256 mismatch:\n  expected: {}\n  actual:   {}", expected, actual));
}

}  // namespace velmora::downloader
