// Unpacking of zip and gzip-compressed tar archives into the unpack folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "downloader/internal.h"
#include "downloader/safe_tree.h"
#include "paths/paths.h"

namespace velmora::downloader {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportEvery = std::chrono::milliseconds(100);
constexpr size_t kReadBlock = 1 << 20;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveDeleter>;

Error ArchiveError(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error(text && *text ? std::string(text) : std::string(fallback));
}

// Next header; nullptr at the end of the archive.
Result<archive_entry*> NextHeader(archive* a) {
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(ArchiveError(a, "damaged archive"));
  return entry;
}

// Copies the current entry's data into the descriptor, then closes it.
Status CopyData(archive* a, archive_entry* e, int fd, const std::string& path) {
  Status st = Ok();
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      st = Fail(ArchiveError(a, "damaged archive"));
      break;
    }
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = Fail(Error::FromErrno("write", path, errno));
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (!st) break;
  }
  // A sparse entry may end in a hole; the file still gets its full size.
  struct stat info {};
  if (st && archive_entry_size_is_set(e) && ::fstat(fd, &info) == 0 &&
      info.st_size < archive_entry_size(e) && ::ftruncate(fd, archive_entry_size(e)) != 0) {
    st = Fail(Error::FromErrno("truncate", path, errno));
  }
  ::close(fd);
  return st;
}

// A link is made only when its text, read from the link's own folder, stays
// inside the unpack folder (judged on the text alone; what the archive makes
// later cannot be foreseen, which is why nothing is ever written through a link).
bool LinkStaysInside(const std::string& target_dir, const std::string& link_path,
                     const std::string& text) {
  std::string resolved =
      text.starts_with("/") ? text : paths::Join({paths::Clean(link_path + "/.."), text});
  auto rel = RelativePath(target_dir, resolved);
  return rel && !rel->starts_with("..");
}

Status MakeLink(SafeTree& tree, const std::string& target_dir, const std::string& path,
                const std::string& text) {
  tree.Remove(path);
  if (!LinkStaysInside(target_dir, path, text)) return Ok();  // skipped
  return tree.Symlink(text, path);
}

Result<Reader> OpenArchive(const std::string& path, bool zip) {
  Reader a(archive_read_new());
  if (!a) return Fail(Error("cannot create an archive reader"));
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), kReadBlock) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "cannot open archive"));
  }
  return a;
}

bool IsGzip(const std::string& path, Error* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = Error::FromErrno("open", path, errno);
    return false;
  }
  unsigned char magic[2] = {0, 0};
  ssize_t n = ::read(fd, magic, 2);
  ::close(fd);
  if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    *err = Error("gzip: invalid header");
    return false;
  }
  return true;
}

}  // namespace

Status extractTarGz(const std::string& archive_path, const std::string& target,
                    const ProgressFunc& progress) {
  Error gz_error("");
  if (!IsGzip(archive_path, &gz_error)) return Fail(gz_error);
  auto a = OpenArchive(archive_path, false);
  if (!a) return Fail(a.error());
  auto tree = SafeTree::Open(target);
  if (!tree) return Fail(tree.error());

  auto last_report = Clock::now();
  int64_t files = 0;
  for (;;) {
    auto entry = NextHeader(a->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return Ok();
    archive_entry* e = *entry;
    const char* raw_name = archive_entry_pathname(e);
    std::string path = sanitizePath(target, raw_name ? raw_name : "");
    if (path.empty()) continue;

    // Hard links, devices, FIFOs and anything else but files, folders and
    // symbolic links are skipped.
    if (archive_entry_hardlink(e) != nullptr) continue;
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: {
        auto fd = tree->CreateFile(path, archive_entry_perm(e));
        if (!fd) return Fail(fd.error());
        if (auto st = CopyData(a->get(), e, *fd, path); !st) return st;
        ++files;
        if (progress && Clock::now() - last_report >= kReportEvery) {
          progress("extracting", files, 0, 100, fmt::format("Extracting files ({})...", files));
          last_report = Clock::now();
        }
        break;
      }
      case AE_IFDIR:
        if (auto st = tree->MakeDirs(path); !st) return st;
        break;
      case AE_IFLNK: {
        const char* text = archive_entry_symlink(e);
        if (auto st = MakeLink(*tree, target, path, text ? text : ""); !st) return st;
        break;
      }
      default:
        break;
    }
  }
}

Status extractZip(const std::string& archive_path, const std::string& target,
                  const ProgressFunc& progress) {
  // A zip states no entry count up front: a first pass over the central
  // directory counts them for the "N/M" reports.
  int64_t count = 0;
  {
    auto a = OpenArchive(archive_path, true);
    if (!a) return Fail(a.error());
    for (;;) {
      auto entry = NextHeader(a->get());
      if (!entry) return Fail(entry.error());
      if (*entry == nullptr) break;
      ++count;
    }
  }
  auto a = OpenArchive(archive_path, true);
  if (!a) return Fail(a.error());
  auto tree = SafeTree::Open(target);
  if (!tree) return Fail(tree.error());

  auto last_report = Clock::now();
  for (int64_t position = 1;; ++position) {
    auto entry = NextHeader(a->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return Ok();
    archive_entry* e = *entry;
    const char* raw_name = archive_entry_pathname(e);
    std::string path = sanitizePath(target, raw_name ? raw_name : "");
    if (path.empty()) continue;

    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      (void)tree->MakeDirs(path);  // a folder that cannot be made shows with its files
      continue;
    }
    if (type == AE_IFLNK) {
      // Recorded as a link, made as a link, under the same rule as tar links.
      const char* text = archive_entry_symlink(e);
      if (auto st = MakeLink(*tree, target, path, text ? text : ""); !st) return st;
    } else {
      auto fd = tree->CreateFile(path, archive_entry_perm(e));
      if (!fd) return Fail(fd.error());
      if (auto st = CopyData(a->get(), e, *fd, path); !st) return st;
    }
    if (progress && (Clock::now() - last_report >= kReportEvery || position == count)) {
      progress("extracting", position, count, static_cast<double>(position) / count * 100,
               fmt::format("Extracting files ({}/{})...", position, count));
      last_report = Clock::now();
    }
  }
}

}  // namespace velmora::downloader
