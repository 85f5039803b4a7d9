#include "updater/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/http_get.h"
#include "base/small_file.h"
#include "base/text.h"
#include "downloader/internal.h"
#include "downloader/sha256.h"
#include "manifest/manifest.h"
#include "paths/paths.h"
#include "updater/check.h"
#include "updater/platform.h"
#include "version/version.h"

namespace velmora::updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectTimeout{30000};
constexpr std::chrono::milliseconds kStallTimeout{60000};
constexpr std::chrono::milliseconds kPublishEvery{120};

std::atomic<int64_t> connect_timeout_ms{kConnectTimeout.count()};
std::atomic<int64_t> stall_timeout_ms{kStallTimeout.count()};

std::mutex download_mu;

class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }

  // The partial file is ours alone: a link in its place is not written
  // through, and a FIFO there does not hold the download.
  static Result<File> Open(const std::string& path, OwnFileUse use) {
    Result<OwnFile> own = OpenOwnFile(path, use);
    if (!own) return Fail(own.error());
    File f;
    f.fd_ = own->fd.Release();
    return f;
  }
  bool IsOpen() const { return fd_ >= 0; }
  Status WriteAll(std::string_view data, const std::string& path) const {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("write", path, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

UpdateProgress ErrorRecord(std::string text) {
  UpdateProgress p;
  p.phase = std::string(kPhaseError);
  p.error = std::move(text);
  return p;
}

DownloadResult Failed(Error e) { return DownloadResult{std::nullopt, std::move(e)}; }

// Size of what lies at path, or nothing when it cannot be examined.
std::optional<int64_t> SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Size of the regular file at path itself (not through a link), or nothing.
std::optional<int64_t> RegularSizeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// The complete length of a Content-Range value, when stated.
std::optional<int64_t> RangeTotal(std::string_view v) {
  size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  v.remove_prefix(slash + 1);
  int64_t total = -1;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), total);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return total;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SafeFileName(std::string name) {
  for (char& c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return name;
}

}  // namespace

void SetDownloadTimeoutsForTesting(std::chrono::milliseconds connect,
                                   std::chrono::milliseconds stall) {
  connect_timeout_ms = (connect.count() > 0 ? connect : kConnectTimeout).count();
  stall_timeout_ms = (stall.count() > 0 ? stall : kStallTimeout).count();
}

bool isDirectDownloadURL(std::string_view url) {
  const std::string lower = AsciiLower(url);
  for (std::string_view ext : {".dmg", ".exe", ".zip", ".tar.gz", ".pkg"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

std::string resolveFileName(const std::string& url, std::string_view version,
                            std::string_view platform_key) {
  std::optional<std::string> path = UrlPath(url);
  if (path && !path->empty()) {
    std::string base = BaseName(*path);
    if (isDirectDownloadURL(base)) {
      if (AsciiLower(base).find(AsciiLower(version)) != std::string::npos) {
        return SafeFileName(base);
      }
      return SafeFileName(fmt::format("velmora-{}-{}", version, base));
    }
  }
  return SafeFileName(
      fmt::format("velmora-{}-{}{}", version, platform_key, platform::PackageSuffix()));
}

Status verifyFileSHA256(const std::string& path, std::string_view expected) {
  Result<std::string> got = downloader::FileSHA256Hex(path);
  if (!got) return Fail(got.error());
  if (AsciiLower(TrimSpace(expected)) == *got) return Ok();
  return Fail(Errorf("checksum mismatch: expected {}, got {}", expected, *got));
}

std::string PackagePath(const ReleaseInfo& release) {
  return paths::Join(
      {paths::UpdatesRoot(),
       resolveFileName(release.release_url, release.latest_version, manifest::CurrentPlatform())});
}

std::optional<UpdateProgress> CheckDownloadedPackage(const ReleaseInfoPtr& release) {
  if (!release || !release->has_update || IsBlank(release->latest_version) ||
      !isDirectDownloadURL(release->release_url)) {
    return std::nullopt;
  }
  const std::string path = PackagePath(*release);
  std::optional<int64_t> size = SizeOf(path);
  if (!size || *size == 0) return std::nullopt;
  if (!IsBlank(release->sha256) && !verifyFileSHA256(path, release->sha256)) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  UpdateProgress ready;
  ready.phase = std::string(kPhaseReady);
  ready.downloaded = *size;
  ready.total = *size;
  ready.percent = 100;
  ready.target_file = path;
  ready.version = release->latest_version;
  updateProgressState(ready, nullptr);
  return ready;
}

namespace {

// Why a phase of the download stopped: the text of the error record the page
// shows, and the error the caller gets.
struct Stop {
  std::string shown;
  Error error;
};
template <typename T = void>
using PhaseResult = std::expected<T, Stop>;

std::unexpected<Stop> StopWith(std::string shown, Error error) {
  return std::unexpected<Stop>(Stop{std::move(shown), std::move(error)});
}

// The record of a download already under way (another caller's), if any.
std::optional<UpdateProgress> DownloadUnderWay() {
  UpdateProgress now = GetCurrentProgress();
  if (now.phase == kPhaseDownloading || now.phase == kPhaseVerifying) return now;
  return std::nullopt;
}

PhaseResult<ReleaseInfoPtr> CheckRelease(std::string_view current_version) {
  Result<ReleaseInfoPtr> checked = CheckForUpdates(current_version);
  if (!checked) {
    return StopWith(fmt::format("Failed to check for updates: {}", checked.error().Text()),
                    checked.error());
  }
  return *checked;
}

// A release can be downloaded when it links a package directly (not a
// release page) and the updates folder is there to take it.
PhaseResult<> PrepareForPackage(const ReleaseInfo& release) {
  if (!isDirectDownloadURL(release.release_url)) {
    return StopWith(
        "No direct installer package available for automatic installation. Please download via "
        "browser.",
        Errorf("installer package not available as direct download link: {}", release.release_url));
  }
  if (Status st = paths::EnsureDirectories(); !st) {
    return StopWith(fmt::format("Failed to initialize update directory: {}", st.error().Text()),
                    st.error());
  }
  return {};
}

// One package's way from the server to its final name: the partial file
// beside it, the byte counts, and the "downloading" record they fill in.
class PackageTransfer {
 public:
  PackageTransfer(const ReleaseInfo& release, const ProgressCallback& callback)
      : release_(release),
        callback_(callback),
        final_path_(PackagePath(release)),
        partial_path_(final_path_ + ".download") {
    rec_.phase = std::string(kPhaseDownloading);
    rec_.target_file = final_path_;
    rec_.version = release.latest_version;
  }

  // Fetches the package into the partial file, continuing what an earlier run
  // left there when the server takes a range.
  PhaseResult<> Fetch() {
    Publish(rec_);
    request_ = PackageRequest(release_.release_url);
    int64_t offset = 0;
    if (std::optional<int64_t> kept = RegularSizeOf(partial_path_); kept && *kept > 0) {
      offset = *kept;
    }

    PhaseResult<Attempt> answered = ResumeOrStartOver(offset);
    if (!answered) return std::unexpected(std::move(answered.error()));
    const Attempt& a = *answered;
    if (a.open_error) return StopWith(a.open_error->Text(), *a.open_error);
    if (a.result.stage == HttpResult::Stage::kBody) {
      if (count_ != published_count_) PublishDownloading();
      return StopWith(a.result.error->Text(), *a.result.error);
    }
    if (!file_.IsOpen()) {
      // An accepted answer always opens the file; reaching here means the
      // body handler never ran and the head did not either.
      return StopWith("Download failed: no response", Error("no response"));
    }
    if (count_ != published_count_) PublishDownloading();
    file_.Close();
    return {};
  }

  // Checks the fetched file against the release's digest, when it has one;
  // a file that does not match is deleted.
  PhaseResult<> Verify() {
    const std::string& expected = release_.sha256;
    if (expected.empty()) return {};
    Publish(Finished(kPhaseVerifying, total_));
    if (Status st = verifyFileSHA256(partial_path_, expected); !st) {
      ::unlink(partial_path_.c_str());
      return StopWith(fmt::format("Integrity check failed: {}", st.error().Text()), st.error());
    }
    return {};
  }

  // Gives the fetched file the package's final name in one rename.
  PhaseResult<> MoveIntoPlace() {
    ::unlink(final_path_.c_str());
    if (::rename(partial_path_.c_str(), final_path_.c_str()) != 0) {
      Error e = Error::FromErrno("rename", partial_path_ + " " + final_path_, errno);
      return StopWith(fmt::format("Finalize download: {}", e.Text()), e);
    }
    return {};
  }

  UpdateProgress PublishReady() {
    UpdateProgress ready = Finished(kPhaseReady, count_);
    Publish(ready);
    return ready;
  }

 private:
  // One exchange; the file is opened once an accepted head is in.
  struct Attempt {
    HttpResult result;
    long status = 0;
    bool accepted = false;
    std::optional<Error> open_error;
  };

  static HttpRequest PackageRequest(const std::string& url) {
    HttpRequest request;
    request.url = url;
    for (const auto& [name, value] : version::DistributionHeaders()) {
      request.headers.push_back(fmt::format("{}: {}", name, value));
    }
    request.headers.push_back("Accept:");  // the package download sends none
    request.connect_timeout = std::chrono::milliseconds(connect_timeout_ms.load());
    request.stall_timeout = std::chrono::milliseconds(stall_timeout_ms.load());
    return request;
  }

  // Asks for the bytes from `offset` on; when the server will not resume,
  // starts over from the first byte, once. Stops when no answer was taken.
  PhaseResult<Attempt> ResumeOrStartOver(int64_t offset) {
    Attempt a = Try(offset, true);
    if (a.result.stage == HttpResult::Stage::kNotBuilt) {
      return StopWith(a.result.error->Text(), *a.result.error);
    }
    if (a.result.stage == HttpResult::Stage::kNoResponse) {
      return StopWith(fmt::format("Download failed: {}", a.result.error->Text()), *a.result.error);
    }
    if (!a.accepted && !a.open_error) {
      const long first_status = a.status;
      bool recovered = false;
      if (offset > 0) {
        ::unlink(partial_path_.c_str());
        a = Try(0, false);
        recovered = a.accepted;
      }
      if (!recovered) {
        return StopWith(fmt::format("Unexpected status: {}", first_status),
                        Errorf("download returned status {}", first_status));
      }
    }
    return a;
  }

  // allow_partial: whether a 206 may be taken (the unranged repeat takes 200 only).
  Attempt Try(int64_t from, bool allow_partial) {
    Attempt a;
    HttpRequest req = request_;
    if (from > 0) req.headers.push_back(fmt::format("Range: bytes={}-", from));
    a.result = HttpGet(
        req, [&](const HttpHead& head) { return TakeHead(head, from, allow_partial, a); },
        [&](std::string_view piece) { return TakePiece(piece); });
    return a;
  }

  // Accepts a 200, or a 206 that starts where the kept bytes end, and opens
  // the partial file for it: appending when resuming, else from empty.
  bool TakeHead(const HttpHead& head, int64_t from, bool allow_partial, Attempt& a) {
    a.status = head.status;
    bool resume = false;
    if (head.status == 200) {
      a.accepted = true;
    } else if (head.status == 206 && allow_partial) {
      // A partial answer must start exactly where the kept bytes end;
      // anything else would splice foreign bytes into the file.
      a.accepted = downloader::ContentRangeStart(head.content_range) == from;
      resume = a.accepted && from > 0;
    }
    if (!a.accepted) return false;
    if (head.status == 206) {
      int64_t declared = head.content_length;
      if (declared < 0) {
        total_ = RangeTotal(head.content_range).value_or(0);
      } else {
        total_ = from + declared;
      }
    } else {
      total_ = head.content_length > 0 ? head.content_length : 0;
    }
    Result<File> opened =
        File::Open(partial_path_, resume ? OwnFileUse::kAppend : OwnFileUse::kReplace);
    if (!opened) {
      a.open_error = opened.error();
      return false;
    }
    file_ = std::move(*opened);
    count_ = resume ? from : 0;
    published_count_ = count_;
    last_publish_ = Clock::now();
    return true;
  }

  Status TakePiece(std::string_view piece) {
    if (Status st = file_.WriteAll(piece, partial_path_); !st) return st;
    count_ += static_cast<int64_t>(piece.size());
    if (Clock::now() - last_publish_ > kPublishEvery) PublishDownloading();
    return Ok();
  }

  // The record once every byte is in: `phase` at 100 %, with `total` as the size.
  UpdateProgress Finished(std::string_view phase, int64_t total) const {
    UpdateProgress p = rec_;
    p.phase = std::string(phase);
    p.downloaded = count_;
    p.total = total;
    p.percent = 100;
    return p;
  }

  void PublishDownloading() {
    rec_.downloaded = count_;
    rec_.total = total_;
    rec_.percent = total_ > 0 ? static_cast<double>(count_) / static_cast<double>(total_) * 100 : 0;
    Publish(rec_);
    published_count_ = count_;
    last_publish_ = Clock::now();
  }

  void Publish(const UpdateProgress& p) const { updateProgressState(p, callback_); }

  const ReleaseInfo& release_;
  const ProgressCallback& callback_;
  const std::string final_path_;
  const std::string partial_path_;
  HttpRequest request_;
  UpdateProgress rec_;
  File file_;
  int64_t count_ = 0;
  int64_t total_ = 0;
  int64_t published_count_ = 0;
  Clock::time_point last_publish_;
};

}  // namespace

DownloadResult DownloadUpdate(std::string_view current_version, const ProgressCallback& callback) {
  std::lock_guard hold(download_mu);
  auto publish = [&](const UpdateProgress& p) { updateProgressState(p, callback); };
  // Every phase that stops ends here: an error record for the page, the
  // error for the caller.
  auto stopped = [&](const Stop& stop) {
    publish(ErrorRecord(stop.shown));
    return Failed(stop.error);
  };

  if (std::optional<UpdateProgress> running = DownloadUnderWay()) {
    return DownloadResult{running, std::nullopt};
  }

  PhaseResult<ReleaseInfoPtr> checked = CheckRelease(current_version);
  if (!checked) return stopped(checked.error());
  const ReleaseInfo& release = **checked;
  if (!release.has_update) {
    UpdateProgress idle;
    idle.version = release.latest_version;
    publish(idle);
    return DownloadResult{idle, Error("application is already up to date")};
  }
  if (PhaseResult<> prepared = PrepareForPackage(release); !prepared) {
    return stopped(prepared.error());
  }

  if (std::optional<UpdateProgress> ready = CheckDownloadedPackage(*checked)) {
    if (callback) callback(*ready);
    return DownloadResult{ready, std::nullopt};
  }

  PackageTransfer transfer(release, callback);
  if (PhaseResult<> st = transfer.Fetch(); !st) return stopped(st.error());
  if (PhaseResult<> st = transfer.Verify(); !st) return stopped(st.error());
  if (PhaseResult<> st = transfer.MoveIntoPlace(); !st) return stopped(st.error());
  return DownloadResult{transfer.PublishReady(), std::nullopt};
}

}  // namespace velmora::updater
