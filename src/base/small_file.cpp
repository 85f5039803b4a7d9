#include "base/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace velmora {
namespace {

constexpr std::string_view kNotRegular = "not a regular file";

Error NotRegular(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, kNotRegular), Error(std::string(kNotRegular)));
}

int OpenFlags(OwnFileUse use) {
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting
  // for its other end; for a regular file it changes nothing.
  constexpr int kAlways = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (use) {
    case OwnFileUse::kRead:
      return kAlways | O_RDONLY;
    case OwnFileUse::kAppend:
      return kAlways | O_WRONLY | O_APPEND | O_CREAT;
    case OwnFileUse::kReplace:
      // Not O_TRUNC: what turns out not to be ours is left as it was.
      return kAlways | O_WRONLY | O_CREAT;
  }
  return kAlways | O_RDONLY;
}

}  // namespace

Result<OwnFile> OpenOwnFile(const std::string& path, OwnFileUse use) {
  OwnFile file;
  file.fd = UniqueFd(::open(path.c_str(), OpenFlags(use), 0644));
  if (file.fd.Get() < 0) {
    const int err = errno;
    // ELOOP is what O_NOFOLLOW gives for a link in the file's place, ENXIO
    // what a FIFO without a reader, or a socket, gives to a writer. Either
    // may also have other causes, which keep their own wording.
    struct stat st {};
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
      return Fail(NotRegular("open", path));
    }
    return Fail(Error::FromErrno("open", path, err));
  }
  const int fd = file.fd.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular("open", path));
  // The descriptor may go to a child (a server's log): it gets the file as
  // any open gives it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::FromErrno("fcntl", path, errno));
  }
  if (use == OwnFileUse::kReplace) {
    if (::ftruncate(fd, 0) != 0) return Fail(Error::FromErrno("truncate", path, errno));
  } else {
    file.size = static_cast<std::uint64_t>(st.st_size);
  }
  return file;
}

bool IsNotRegularFile(const Error& error) { return error.Is(kNotRegular); }

namespace {
constexpr std::string_view kNotOwnFolder = "not a folder of our own";
}  // namespace

Status CheckOwnFolder(std::string_view what, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Ok();
    return Fail(Error::FromErrno("stat", path, err));
  }
  if (S_ISDIR(st.st_mode)) return Ok();
  const char* why = S_ISLNK(st.st_mode) ? "a symbolic link, not a folder" : "not a folder";
  return Fail(Error(fmt::format("{} {}: {}", what, path, why), Error(std::string(kNotOwnFolder))));
}

bool IsNotOwnFolder(const Error& error) { return error.Is(kNotOwnFolder); }

Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  Result<OwnFile> file = OpenOwnFile(path, OwnFileUse::kRead);
  if (!file) {
    if (IsNotRegularFile(file.error())) return Fail(NotRegular("read", path));
    return Fail(file.error());
  }
  auto too_large = [&] { return Errorf("read {}: larger than {} bytes", path, limit); };
  if (file->size > limit) return Fail(too_large());

  // The file may grow while it is read: one byte past the limit tells.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file->fd.Get(), text.data() + got, text.size() - got);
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
