// Which archive the download file holds bytes of.
//
// A download cut short leaves its bytes for the next attempt to resume. When
// the manifest meanwhile names another archive for the same version, those
// bytes belong to the old one: appended to, they would only make a file that
// fails its digest. So a record beside the download file names the archive
// it was started for, written before its first byte and removed with it.

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/text.h"
#include "downloader/internal.h"
#include "engines/files.h"

namespace velmora::downloader {
namespace {

constexpr std::string_view kDigestKey = "sha256 ";

std::string RecordOf(const std::string& partial) { return partial + ".source"; }

std::optional<std::string> ReadRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  std::optional<std::string> held = ReadRecord(record);
  if (held == wanted) return Ok();
  // Bytes from before records were kept have no record: resuming them is
  // what was done then, and the digest still decides.
  if (held && DigestIn(*held) != AsciiLower(sha256) && ::unlink(partial.c_str()) != 0 &&
      errno != ENOENT) {
    return Fail(Error::FromErrno("remove", partial, errno));
  }
  const std::string fresh = record + ".tmp";
  if (auto st = engines::WriteFile(fresh, wanted); !st) return st;
  return engines::Rename(fresh, record);
}

void RemovePartial(const std::string& partial) {
  ::unlink(partial.c_str());
  ::unlink(RecordOf(partial).c_str());
}

}  // namespace velmora::downloader
