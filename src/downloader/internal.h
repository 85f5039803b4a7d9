#pragma once

// The steps of a download, one per file; exposed for tests.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "downloader/downloader.h"

namespace velmora::downloader {

// Bytes now in the target file, and the expected total (0 or less: unknown).
using ByteFunc = std::function<void(int64_t done, int64_t total)>;

// Fetches `url` into `target`, resuming a partial file with a Range request.
// A 416 answer counts as done (the file is already whole).
Status downloadFile(const std::string& url, const std::string& target, const ByteFunc& on_bytes,
                    const Options& options = {});

// Readies the download file `partial` for the archive with this digest (and
// URL): bytes kept for another archive are removed, so that the transfer
// starts from the first byte; bytes of the same archive stay to be resumed.
// Leaves a record of the archive beside the file.
Status ClaimPartial(const std::string& partial, const std::string& url, const std::string& sha256);
// Removes the download file and its record; failures are ignored.
void RemovePartial(const std::string& partial);

// Checks the file's SHA-256 digest against a hexadecimal text (either case).
// An empty digest or one beginning "placeholder-" fails: an archive is never
// installed unverified.
Status verifySHA256(const std::string& path, const std::string& expected);

// Unpack `archive` into the existing folder `target`. Nothing is ever created
// outside `target`: entry names are cleaned into it, no file, folder or link
// is made through a symbolic link, links that point outside are skipped, and
// modes keep their permission bits only.
Status extractZip(const std::string& archive, const std::string& target,
                  const ProgressFunc& progress);
Status extractTarGz(const std::string& archive, const std::string& target,
                    const ProgressFunc& progress);

// Where the entry `name` goes inside `target`, cleaned lexically so it cannot
// climb out; empty when the entry is to be skipped.
std::string sanitizePath(const std::string& target, const std::string& name);

// Lifts the contents of a single top-level wrapper folder into `dir` (unless
// `dir` already has "bin"). Entries that cannot be moved stay in the wrapper,
// which then stays too.
Status normalizeExtractedDir(const std::string& dir);

// Refuses a tree in `root` that will be moved to `final_dir` when one of its
// symbolic links, followed the way the system would follow it from
// `final_dir` (through every link met on the way), leads outside that folder.
// The check is made on the tree as it will stand, after the wrapper's lift.
Status CheckLinksStayInside(const std::string& root, const std::string& final_dir);

// The non-empty elements of a slash-separated path, in order.
std::vector<std::string_view> PathElements(std::string_view path);

// Lexical relative path from `base` to `target` (both cleaned first);
// an error when one is absolute and the other is not.
Result<std::string> RelativePath(std::string_view base, std::string_view target);

// Whether a redirect from `from` to `to` may be followed: only to http or
// https, and never from https to plain http. The error says why not.
Status CheckRedirect(std::string_view from, std::string_view to);

// The first byte position of a Content-Range value "bytes FIRST-LAST/TOTAL";
// -1 when the value has another form.
int64_t ContentRangeStart(std::string_view value);

}  // namespace velmora::downloader
