/*
 * Opens the file read-only and feeds it to an OpenSSL SHA-256 digest in 64 KiB reads, then spells
 * the result in lower-case hex; the two holders close the descriptor and free the context on every
 * return.
 */
#include "downloader/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace velmora::downloader {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<std::string> FileSHA256Hex(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Error::FromErrno("open", path, errno));

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error("sha256: cannot initialise the digest"));
  }
  std::vector<unsigned char> buf(size_t{64} * 1024);
  while (true) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried, so a signal during a long hash does not fail
      // it.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{len} * 2);
  // Each byte gives two digits, high nibble first: 0xA7 becomes "a7", so 32 digest bytes make 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace velmora::downloader
