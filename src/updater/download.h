#pragma once

// The update download: fetches the newest release's package into the updates
// folder, resuming an interrupted transfer, verifies its SHA-256 digest and
// gives it its final name in one rename. Progress goes to the process-wide
// record (progress.h) and to the caller's callback.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/progress.h"
#include "updater/release_info.h"

namespace velmora::updater {

// What DownloadUpdate gives back: the record it ended with (none after a
// failure) and its error (none on success). An application that is already
// up to date gives both: the "idle" record and "application is already up to
// date".
struct DownloadResult {
  std::optional<UpdateProgress> progress;
  std::optional<Error> error;
};

// Runs one download at a time (a second caller waits for the first). Checks
// for an update first, reuses a complete package from an earlier run, and
// publishes every record it makes through the callback as well.
DownloadResult DownloadUpdate(std::string_view current_version, const ProgressCallback& callback);

// When the package of this release already lies complete in the updates
// folder (and matches its digest when one is known), publishes a "ready"
// record for it (no callback) and returns it. A file that does not match is
// deleted.
std::optional<UpdateProgress> CheckDownloadedPackage(const ReleaseInfoPtr& release);

// The final path of a release's package in the updates folder.
std::string PackagePath(const ReleaseInfo& release);

// True when the whole URL, lower-cased, ends with a package extension (.dmg,
// .exe, .zip, .tar.gz, .pkg): a query or fragment after the name fails.
bool isDirectDownloadURL(std::string_view url);

// The package's file name: the URL's own name when it is a package name
// (prefixed with "velmora-VERSION-" when it does not contain the version),
// else "velmora-VERSION-PLATFORM" with this system's package suffix. Every
// character other than a letter, digit, '.', '_' or '-' becomes '_'.
std::string resolveFileName(const std::string& url, std::string_view version,
                            std::string_view platform_key);

// Compares the file's SHA-256 with the expected digest (trimmed, any letter
// case). Error: the open or read failure, or
// "checksum mismatch: expected %s, got %s".
Status verifyFileSHA256(const std::string& path, std::string_view expected);

// Test seam: the transfer's connect limit (30 s) and stall limit (60 s
// without a byte); zero restores a default.
void SetDownloadTimeoutsForTesting(std::chrono::milliseconds connect,
                                   std::chrono::milliseconds stall);

}  // namespace velmora::updater
