// Which archive the download file holds bytes of.
//
// A download cut short leaves its bytes for the next attempt to resume. When
// the manifest meanwhile names another archive for the same version, those
// bytes belong to the old one: appended to, they would only make a file that
// fails its digest. So a record beside the download file names the archive
// it was started for, written before its first byte and removed with it.
//
// The record and the download file are the app's alone. Something else in
// their place (a FIFO, a link, a folder, a huge file) is never read whole,
// waited on or written through: it is removed and the download starts over.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/small_file.h"
#include "base/text.h"
#include "downloader/internal.h"
#include "engines/files.h"

namespace velmora::downloader {
namespace {

constexpr std::string_view kDigestKey = "sha256 ";
// A digest line and a URL line; no real URL comes near this.
constexpr std::size_t kRecordLimit = 64 * 1024;

std::string RecordOf(const std::string& partial) { return partial + ".source"; }

// Removes whatever stands at `path`; a folder only when it is empty. A
// missing path is no error; one that cannot go is, naming it.
Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  if ((errno == EISDIR || errno == EPERM) && (::rmdir(path.c_str()) == 0 || errno == ENOENT)) {
    return Ok();
  }
  return Fail(Error::FromErrno("remove", path, errno));
}

Status RemoveUnlessRegular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("stat", path, errno));
  }
  if (S_ISREG(st.st_mode)) return Ok();
  return Remove(path);
}

// The record's text; nullopt when there is none. What stands in its place
// and is no small regular file is removed and counts as a record of no
// archive, so that the bytes beside it are dropped too.
Result<std::optional<std::string>> ReadRecord(const std::string& path) {
  Result<std::string> text = ReadSmallFile(path, kRecordLimit);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().SysErrno() == ENOENT) return std::optional<std::string>();
  if (auto gone = Remove(path); !gone) return Fail(gone.error());
  return std::optional<std::string>("");
}

// Writes the record through a file made afresh, so that a link planted at
// the temporary name is replaced, never written through.
Status WriteRecord(const std::string& record, const std::string& text) {
  const std::string fresh = record + ".tmp";
  if (auto gone = Remove(fresh); !gone) return gone;
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open", fresh, errno));
  if (auto st = engines::WriteAllAndClose(fd, fresh, text); !st) {
    ::unlink(fresh.c_str());
    return st;
  }
  if (auto st = engines::Rename(fresh, record); !st) {
    ::unlink(fresh.c_str());
    return st;
  }
  return Ok();
}

// The digest a record names; empty when it names none.
std::string DigestIn(const std::string& record) {
  std::string_view first = std::string_view(record).substr(0, record.find('\n'));
  if (!first.starts_with(kDigestKey)) return "";
  return AsciiLower(first.substr(kDigestKey.size()));
}

}  // namespace

Status ClaimPartial(const std::string& partial, const std::string& url, const std::string& sha256) {
  const std::string record = RecordOf(partial);
  // The digest names the bytes; the URL is kept for whoever reads the file.
  const std::string wanted = fmt::format("{}{}\nurl {}\n", kDigestKey, AsciiLower(sha256), url);
  // Only a regular file holds bytes to resume; anything else goes first.
  if (auto gone = RemoveUnlessRegular(partial); !gone) return gone;
  Result<std::optional<std::string>> held = ReadRecord(record);
  if (!held) return Fail(held.error());
  if (*held == wanted) return Ok();
  // Bytes from before records were kept have no record: resuming them is
  // what was done then, and the digest still decides.
  if (*held && DigestIn(**held) != AsciiLower(sha256)) {
    if (auto gone = Remove(partial); !gone) return gone;
  }
  return WriteRecord(record, wanted);
}

void RemovePartial(const std::string& partial) {
  ::unlink(partial.c_str());
  ::unlink(RecordOf(partial).c_str());
}

}  // namespace velmora::downloader
