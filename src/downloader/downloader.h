#pragma once

// Installs one engine version: fetches its archive into INSTALL.download
// (resuming what an earlier attempt left), verifies the archive's SHA-256
// digest, unpacks it (zip or gzip-compressed tar) into INSTALL.extracting,
// lifts a single wrapper folder to the top, refuses the archive when a link
// would lead outside INSTALL, moves the tree into place as INSTALL and runs
// the post-unpack treatment.
//
//   auto st = downloader::Download(entry.url, entry.sha256,
//                                  paths::EnginePath("postgresql", "15.18"),
//                                  [&](std::string_view phase, int64_t done, int64_t total,
//                                      double percent, std::string_view message) { ... });
//
// An install folder that exists and holds anything counts as installed: the
// call then returns at once without touching the network or the disk.
// Callers must not run two downloads into the same install folder at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::downloader {

// Progress of one download, reported synchronously on the caller's thread:
// phase ("downloading", "verifying" or "extracting"), bytes done (a count of
// entries or files while extracting), bytes total (0 or less: not stated),
// percent (0-100) and a message for the user.
using ProgressFunc = std::function<void(std::string_view phase, int64_t done, int64_t total,
                                        double percent, std::string_view message)>;

// Limits of the transfer. There is no limit on the whole download: a slow
// but moving transfer may take as long as it needs.
struct Options {
  // Connecting (and the TLS handshake) must finish within this.
  std::chrono::seconds connect_timeout{30};
  // A transfer that receives nothing for this long fails.
  std::chrono::seconds stall_timeout{60};
};

// Downloads, verifies and unpacks the archive at `url` into `install_dir`.
// `progress` may be empty. Errors: "download: %w", "integrity check failed: %w",
// "mkdir extract: %w", "extract zip: %w", "extract tar.gz: %w",
// "finalize extraction: %w".
Status Download(const std::string& url, const std::string& expected_sha256,
                const std::string& install_dir, const ProgressFunc& progress);
Status Download(const std::string& url, const std::string& expected_sha256,
                const std::string& install_dir, const ProgressFunc& progress,
                const Options& options);

}  // namespace velmora::downloader
