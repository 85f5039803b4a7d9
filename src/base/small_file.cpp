#include "base/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace velmora {
namespace {

Error NotRegular(const std::string& path) { return Errorf("read {}: not a regular file", path); }

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting
  // for a writer; for a regular file it changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) {
    // With O_NOFOLLOW, ELOOP is what a link in the file's place gives.
    if (errno == ELOOP) return Fail(NotRegular(path));
    return Fail(Error::FromErrno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  auto too_large = [&] { return Errorf("read {}: larger than {} bytes", path, limit); };
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) return Fail(too_large());

  // The file may grow while it is read: one byte past the limit tells.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return Fail(too_large());
  text.resize(got);
  return text;
}

}  // namespace velmora
