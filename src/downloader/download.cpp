/*
 * Installs one engine version by staging its work in two siblings of the install folder,
 * INSTALL.download and INSTALL.extracting, and touching INSTALL itself only with a final rename.
 * Download runs its steps strictly in order and reports each phase through the optional callback.
 * When extraction or the rename fails, it removes the unpack folder it made. The small helpers
 * list a folder, remove a tree, create a chain of folders and pick the archive format from the
 * URL.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "downloader/downloader.h"
#include "downloader/internal.h"
#include "supervisor/sanitize.h"

namespace velmora::downloader {
namespace {

namespace fs = std::filesystem;

// True when `dir` is a folder that could be listed; `has_entries` tells
// whether it holds anything.
bool ListDir(const std::string& dir, bool* has_entries) {
  // Fails for a missing path, a non-folder or an unreadable folder; has_entries is written only
  // after opendir succeeds.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  *has_entries = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      *has_entries = true;
      break;
    }
  }
  ::closedir(d);
  return true;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // links inside are removed, never followed
}

// Creates `dir` and its missing parents with mode 0755.
Status MakeDirs(const std::string& dir) {
  // Creates each prefix in turn: "/a/b" tries "/a" then "/a/b", skipping the empty prefix before a
  // leading slash. EEXIST is accepted even when the existing entry is a file, which is why the
  // final stat checks that the path is a folder.
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir", partial, errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir", dir, ENOTDIR));
  return Ok();
}

bool EndsWithZip(const std::string& url) {
  // Only the last four characters decide, in any case; every other URL takes the tar.gz path,
  // whose reader checks the gzip magic bytes.
  if (url.size() < 4) return false;
  std::string tail = url.substr(url.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".zip";
}

}  // namespace

Status Download(const std::string& url, const std::string& expected_sha256,
                const std::string& install_dir, const ProgressFunc& progress) {
  return Download(url, expected_sha256, install_dir, progress, Options{});
}

Status Download(const std::string& url, const std::string& expected_sha256,
                const std::string& install_dir, const ProgressFunc& progress,
                const Options& options) {
  bool has_entries = false;
  // An empty install folder counts as not installed and is removed; the result of rmdir is
  // ignored.
  if (ListDir(install_dir, &has_entries)) {
    if (has_entries) return Ok();
    ::rmdir(install_dir.c_str());
  }
  auto report = [&](std::string_view phase, int64_t done, int64_t total, double percent,
                    std::string_view message) {
    if (progress) progress(phase, done, total, percent, message);
  };

  const std::string download_file = install_dir + ".download";
  const std::string extract_dir = install_dir + ".extracting";

  report("downloading", 0, 0, 0, "Starting download...");
  ByteFunc on_bytes = [&](int64_t done, int64_t total) {
    if (!progress) return;
    // With no stated total the percent stays 0; 512 of 2048 bytes gives 25 and the message
    // "Downloading 25%".
    double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
    progress("downloading", done, total, percent, fmt::format("Downloading {:.0f}%", percent));
  };
  if (auto st = ClaimPartial(download_file, url, expected_sha256); !st) {
    return Fail(Wrap("download: ", st.error()));
  }
  if (auto st = downloadFile(url, download_file, on_bytes, options); !st) {
    return Fail(Wrap("download: ", st.error()));
  }

  report("verifying", 0, 0, 100, "Verifying checksum...");
  // A digest mismatch discards the partial file through RemovePartial, whereas the transfer
  // failures above return with it left in place.
  if (auto st = verifySHA256(download_file, expected_sha256); !st) {
    RemovePartial(download_file);
    return Fail(Wrap("integrity check failed: ", st.error()));
  }

  report("extracting", 0, 0, 100, "Extracting files...");
  // Leftovers of an earlier failed unpack are cleared, so the new archive unpacks into an empty
  // folder.
  RemoveAll(extract_dir);
  if (auto st = MakeDirs(extract_dir); !st) return Fail(Wrap("mkdir extract: ", st.error()));

  const bool zip = EndsWithZip(url);
  Status unpacked = zip ? extractZip(download_file, extract_dir, progress)
                        : extractTarGz(download_file, extract_dir, progress);
  if (unpacked) {
    // The wrapper is lifted before the tree moves into place, so that links
    // are judged where they will stand: one level up, "../x" no longer
    // points into the unpack folder but beside the install folder. An
    // archive refused here leaves no install folder behind.
    (void)normalizeExtractedDir(extract_dir);
    unpacked = CheckLinksStayInside(extract_dir, install_dir);
  }
  if (!unpacked) {
    RemoveAll(extract_dir);
    return Fail(Wrap(zip ? "extract zip: " : "extract tar.gz: ", unpacked.error()));
  }

  // The archive is removed only after the tree has moved into place, so a failed rename leaves the
  // verified download on disk.
  if (std::rename(extract_dir.c_str(), install_dir.c_str()) != 0) {
    Error e = Error::FromErrno("rename " + extract_dir, install_dir, errno);
    RemoveAll(extract_dir);
    return Fail(Wrap("finalize extraction: ", e));
  }
  RemovePartial(download_file);

  report("extracting", 0, 0, 100, "Preparing binaries...");
  (void)supervisor::SanitizeExtractedEngine(install_dir);
  return Ok();
}

}  // namespace velmora::downloader
