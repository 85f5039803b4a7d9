#include "updater/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/http_get.h"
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

  static Result<File> Open(const std::string& path, int flags) {
    File f;
    f.fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (f.fd_ < 0) return Fail(Error::FromErrno("open", path, errno));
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

DownloadResult DownloadUpdate(std::string_view current_version, const ProgressCallback& callback) {
  std::lock_guard hold(download_mu);
  auto publish = [&](const UpdateProgress& p) { updateProgressState(p, callback); };

  {
    UpdateProgress now = GetCurrentProgress();
    if (now.phase == kPhaseDownloading || now.phase == kPhaseVerifying) {
      return DownloadResult{now, std::nullopt};
    }
  }

  Result<ReleaseInfoPtr> checked = CheckForUpdates(current_version);
  if (!checked) {
    publish(ErrorRecord(fmt::format("Failed to check for updates: {}", checked.error().Text())));
    return Failed(checked.error());
  }
  const ReleaseInfo& release = **checked;
  if (!release.has_update) {
    UpdateProgress idle;
    idle.version = release.latest_version;
    publish(idle);
    return DownloadResult{idle, Error("application is already up to date")};
  }

  const std::string url = release.release_url;
  const std::string expected = release.sha256;
  if (!isDirectDownloadURL(url)) {
    publish(ErrorRecord(
        "No direct installer package available for automatic installation. Please download via "
        "browser."));
    return Failed(Errorf("installer package not available as direct download link: {}", url));
  }

  if (Status st = paths::EnsureDirectories(); !st) {
    publish(
        ErrorRecord(fmt::format("Failed to initialize update directory: {}", st.error().Text())));
    return Failed(st.error());
  }

  const std::string final_path = PackagePath(release);
  const std::string partial_path = final_path + ".download";

  if (std::optional<UpdateProgress> ready = CheckDownloadedPackage(*checked)) {
    if (callback) callback(*ready);
    return DownloadResult{ready, std::nullopt};
  }

  UpdateProgress rec;
  rec.phase = std::string(kPhaseDownloading);
  rec.target_file = final_path;
  rec.version = release.latest_version;
  publish(rec);

  HttpRequest request;
  request.url = url;
  for (const auto& [name, value] : version::DistributionHeaders()) {
    request.headers.push_back(fmt::format("{}: {}", name, value));
  }
  request.headers.push_back("Accept:");  // the package download sends none
  request.connect_timeout = std::chrono::milliseconds(connect_timeout_ms.load());
  request.stall_timeout = std::chrono::milliseconds(stall_timeout_ms.load());

  int64_t offset = 0;
  if (std::optional<int64_t> kept = SizeOf(partial_path); kept && *kept > 0) offset = *kept;

  // One exchange; the file is opened once an accepted head is in.
  struct Attempt {
    HttpResult result;
    long status = 0;
    bool accepted = false;
    std::optional<Error> open_error;
  };
  File file;
  int64_t count = 0;
  int64_t total = 0;
  int64_t published_count = 0;
  Clock::time_point last_publish;

  auto publish_downloading = [&] {
    rec.downloaded = count;
    rec.total = total;
    rec.percent = total > 0 ? static_cast<double>(count) / static_cast<double>(total) * 100 : 0;
    publish(rec);
    published_count = count;
    last_publish = Clock::now();
  };

  // allow_partial: whether a 206 may be taken (the unranged repeat takes 200 only).
  auto attempt = [&](int64_t from, bool allow_partial) {
    Attempt a;
    HttpRequest req = request;
    if (from > 0) req.headers.push_back(fmt::format("Range: bytes={}-", from));
    a.result = HttpGet(
        req,
        [&](const HttpHead& head) {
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
              total = RangeTotal(head.content_range).value_or(0);
            } else {
              total = from + declared;
            }
          } else {
            total = head.content_length > 0 ? head.content_length : 0;
          }
          Result<File> opened = File::Open(
              partial_path, resume ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC));
          if (!opened) {
            a.open_error = opened.error();
            return false;
          }
          file = std::move(*opened);
          count = resume ? from : 0;
          published_count = count;
          last_publish = Clock::now();
          return true;
        },
        [&](std::string_view piece) -> Status {
          if (Status st = file.WriteAll(piece, partial_path); !st) return st;
          count += static_cast<int64_t>(piece.size());
          if (Clock::now() - last_publish > kPublishEvery) publish_downloading();
          return Ok();
        });
    return a;
  };

  Attempt a = attempt(offset, true);
  if (a.result.stage == HttpResult::Stage::kNotBuilt) {
    publish(ErrorRecord(a.result.error->Text()));
    return Failed(*a.result.error);
  }
  if (a.result.stage == HttpResult::Stage::kNoResponse) {
    publish(ErrorRecord(fmt::format("Download failed: {}", a.result.error->Text())));
    return Failed(*a.result.error);
  }
  if (!a.accepted && !a.open_error) {
    const long first_status = a.status;
    bool recovered = false;
    if (offset > 0) {
      // The server would not resume: start over from the first byte, once.
      ::unlink(partial_path.c_str());
      a = attempt(0, false);
      recovered = a.accepted;
    }
    if (!recovered) {
      publish(ErrorRecord(fmt::format("Unexpected status: {}", first_status)));
      return Failed(Errorf("download returned status {}", first_status));
    }
  }
  if (a.open_error) {
    publish(ErrorRecord(a.open_error->Text()));
    return Failed(*a.open_error);
  }
  if (a.result.stage == HttpResult::Stage::kBody) {
    if (count != published_count) publish_downloading();
    Error e = *a.result.error;
    publish(ErrorRecord(e.Text()));
    return Failed(e);
  }
  if (!file.IsOpen()) {
    // An accepted answer always opens the file; reaching here means the
    // body handler never ran and the head did not either.
    publish(ErrorRecord("Download failed: no response"));
    return Failed(Error("no response"));
  }
  if (count != published_count) publish_downloading();
  file.Close();

  if (!expected.empty()) {
    UpdateProgress verifying = rec;
    verifying.phase = std::string(kPhaseVerifying);
    verifying.downloaded = count;
    verifying.total = total;
    verifying.percent = 100;
    publish(verifying);
    if (Status st = verifyFileSHA256(partial_path, expected); !st) {
      ::unlink(partial_path.c_str());
      publish(ErrorRecord(fmt::format("Integrity check failed: {}", st.error().Text())));
      return Failed(st.error());
    }
  }

  ::unlink(final_path.c_str());
  if (::rename(partial_path.c_str(), final_path.c_str()) != 0) {
    Error e = Error::FromErrno("rename", partial_path + " " + final_path, errno);
    publish(ErrorRecord(fmt::format("Finalize download: {}", e.Text())));
    return Failed(e);
  }

  UpdateProgress ready = rec;
  ready.phase = std::string(kPhaseReady);
  ready.downloaded = count;
  ready.total = count;
  ready.percent = 100;
  publish(ready);
  return DownloadResult{ready, std::nullopt};
}

}  // namespace velmora::updater
