// The transfer of an archive into the download file, resuming a partial one.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "base/http_get.h"
#include "base/small_file.h"
#include "downloader/internal.h"
#include "version/version.h"

namespace velmora::downloader {
namespace {

using Clock = std::chrono::steady_clock;
// Progress is reported at most once per this interval while bytes arrive. The exception is the
// piece that reaches a known positive total, which is always reported at once.
constexpr auto kReportEvery = std::chrono::milliseconds(80);
// The hop counter starts at 0, and a redirect seen when hop + 1 reaches this limit is refused. So
// nine redirects are followed and the tenth fails. A restart after a bad range also uses up a hop.
constexpr int kMaxRedirects = 10;

// Owns at most one descriptor and closes it when replaced or destroyed. Copying is deleted so that
// the same descriptor is never closed twice.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Spaces and tabs go from the front. Carriage returns and newlines also go from the back, so a
// header value still carrying its line ending trims to its text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The whole text must be one non-negative decimal number. For example, "1024" gives 1024, while
// "12x", "", "-5" or a value too large for int64_t give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string Scheme(std::string_view url) {
  auto colon = url.find("://");
  std::string s(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request of the transfer (redirects make more) and what its response led to.
struct Transfer {
  // kNone holds until a head is handled. kWrite means the body goes to the file. kFail always
  // comes with `error` set.
  enum class Action { kNone, kFollow, kWrite, kWhole, kRestart, kFail };

  Transfer(const std::string& url_in, const std::string& target_in, const ByteFunc& on_bytes_in,
           int64_t kept_bytes)
      : url(url_in), target(target_in), on_bytes(on_bytes_in), kept(kept_bytes) {}

  // These are references to the caller's arguments, so a Transfer must not outlive the
  // downloadFile call that made it.
  const std::string& url;
  const std::string& target;
  const ByteFunc& on_bytes;
  // Bytes already in the target before this request. Begin sets it to 0 when the body replaces the
  // file instead of extending it.
  int64_t kept = 0;

  Action action = Action::kNone;
  std::optional<Error> error;
  File file;
  // `done` counts every byte in the file, kept ones included. `total` is -1 while the full size is
  // unknown.
  int64_t done = 0;
  int64_t total = -1;
  Clock::time_point last_report;

  // Acts on the response's head; false stops the transfer.
  bool OnHead(const HttpHead& head) {
    const long code = head.status;
    switch (code) {
      case 301:
      case 302:
      case 303:
      case 307:
      case 308:
        // A redirect with no Location falls through to the generic HTTP error below. With one,
        // returning true lets the exchange finish so downloadFile can judge where it leads.
        if (!head.location.empty()) {
          action = Action::kFollow;
          return true;
        }
        break;
      // Returning false ends the exchange. downloadFile checks kWhole before any error, so this
      // counts as success.
      case 416:
        // The kept file is already whole (or the server says so): nothing to fetch.
        action = Action::kWhole;
        return false;
      case 404:
        return Stop(Errorf("binary archive not found (HTTP 404). URL: {}", url));
      case 401:
      case 403:
        return Stop(Errorf("access denied downloading archive (HTTP {}). URL: {}", code, url));
      case 200:
        return Begin(head, false);
      case 206:
        // Appending is right only when the body continues exactly where the
        // kept bytes end. Any other piece is no use: the kept file goes and
        // the whole archive is asked for again, without a range.
        if (kept > 0 && ContentRangeStart(head.content_range) != kept) {
          action = Action::kRestart;
          return false;
        }
        return Begin(head, kept > 0);
      default:
        break;
    }
    return Stop(Errorf("download server returned HTTP {}. URL: {}", code, url));
  }

  Error NotRegular() const { return Errorf("{} is not a regular file", target); }

  bool Stop(Error e) {
    action = Action::kFail;
    error = std::move(e);
    return false;
  }

  // When an open fails, the lstat check reports a folder or other non-regular entry as such, even
  // if the open error does not say so. Known-length example: kept 4096 plus Content-Length 5904
  // gives total 10000.
  bool Begin(const HttpHead& head, bool append) {
    if (!append) kept = 0;
    // The download file is ours alone: a link in its place is not written
    // through, and a FIFO does not hold the open.
    Result<OwnFile> own = OpenOwnFile(target, append ? OwnFileUse::kAppend : OwnFileUse::kReplace);
    if (!own) {
      struct stat st {};
      if (IsNotRegularFile(own.error()) ||
          (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        return Stop(NotRegular());  // a folder too
      }
      return Stop(own.error());
    }
    file.Reset(own->fd.Release());
    action = Action::kWrite;
    if (!head.chunked && head.content_length >= 0) {
      total = kept + head.content_length;
    } else if (kept > 0) {
      // A resumed answer without a length: the size after the slash of
      // Content-Range, when it states one.
      const std::string& range = head.content_range;
      auto slash = range.rfind('/');
      auto whole = slash == std::string::npos
                       ? std::nullopt
                       : ParseInt(Trim(std::string_view(range).substr(slash + 1)));
      total = whole ? *whole : -1;
    } else {
      total = -1;
    }
    done = kept;
    // The first report comes before any body byte and already counts the kept bytes, so a resumed
    // download shows its earlier progress at once.
    if (on_bytes) on_bytes(done, total);
    last_report = Clock::now();
    return true;
  }

  bool OnBody(std::string_view data) {
    if (action == Action::kFollow) return true;  // a redirect's body is not wanted
    // Returns false after a failure, for a stopped response, or for a body that arrives before any
    // usable head. Any of these ends the exchange.
    if (action != Action::kWrite) return false;
    size_t off = 0;
    while (off < data.size()) {
      // write may store only part of the data, so the loop continues from `off` until every byte
      // is written. A write interrupted by a signal is retried.
      ssize_t n = ::write(file.Get(), data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Stop(Error::FromErrno("write", target, errno));
      }
      off += static_cast<size_t>(n);
    }
    done += static_cast<int64_t>(data.size());
    // With an unknown total nothing ever counts as finished. Such a transfer is reported only by
    // time, plus the final report in downloadFile.
    bool finished = total > 0 && done >= total;
    auto now = Clock::now();
    if (finished || now - last_report >= kReportEvery) {
      if (on_bytes) on_bytes(done, total);
      last_report = now;
    }
    return true;
  }
};

// For example, 30000 ms gives "30 s" and 1500 ms gives "1500 ms".
std::string StallText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

}  // namespace

int64_t ContentRangeStart(std::string_view value) {
  value = Trim(value);
  if (!value.starts_with("bytes ")) return -1;
  value.remove_prefix(6);
  value = Trim(value);
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return -1;
  auto first = ParseInt(value.substr(0, dash));
  return first ? *first : -1;
}

// A target without "://", such as a bare "/path", has an empty scheme and is refused by the first
// check.
Status CheckRedirect(std::string_view from, std::string_view to) {
  std::string to_scheme = Scheme(to);
  if (to_scheme != "http" && to_scheme != "https") {
    return Fail(Errorf("redirect to {} refused: only http and https are used", to));
  }
  if (Scheme(from) == "https" && to_scheme == "http") {
    return Fail(Errorf("redirect from https to plain http refused: {}", to));
  }
  return Ok();
}

Status downloadFile(const std::string& url, const std::string& target, const ByteFunc& on_bytes,
                    const Options& options) {
  int64_t kept = 0;
  struct stat st {};
  // Only a regular file counts as kept bytes. A link, folder or anything else leaves `kept` at 0,
  // so no Range is asked for and Begin replaces the entry.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept = st.st_size;

  std::string scheme = Scheme(url);
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("unsupported URL {}: only http and https are used", url));
  }

  HttpRequest request;
  for (const auto& [name, value] : version::DistributionHeaders()) {
    request.headers.push_back(name + ": " + value);
  }
  if (kept > 0) request.headers.push_back(fmt::format("Range: bytes={}-", kept));
  // Each redirect is judged here, so that a refused one can say why.
  request.follow_redirects = false;
  request.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout);
  request.stall_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.stall_timeout);

  HttpClient client;
  std::string current = url;
  // Each pass builds a fresh Transfer, so the action, error and file start anew. The file is
  // closed when `t` goes out of scope at the end of the pass. `url`, not `current`, is handed on
  // for the Transfer's error texts.
  for (int hop = 0;; ++hop) {
    Transfer t(url, target, on_bytes, kept);
    request.url = current;
    HttpResult r = client.Get(
        request, [&t](const HttpHead& head) { return t.OnHead(head); },
        [&t](std::string_view piece) -> Status {
          // The reason, if any, is kept in the transfer and reported from there.
          return t.OnBody(piece) ? Ok() : Fail(Error("stopped"));
        });
    // kWhole and kRestart are checked first because their OnHead returned false, which leaves the
    // result's stage short of done.
    if (t.action == Transfer::Action::kWhole) return Ok();
    if (t.action == Transfer::Action::kRestart) {
      // The old bytes must go before asking again without a Range, or the new body would land on
      // them. The restart also begins again at the original URL, so its redirects are judged anew.
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return Fail(Error::FromErrno("remove", target, errno));
      }
      kept = 0;
      std::erase_if(request.headers, [](const std::string& h) { return h.starts_with("Range: "); });
      current = url;
      continue;
    }
    // A stall is reported before the transfer's own error, since the stall is what cut the
    // exchange short.
    if (r.stalled) {
      return Fail(Errorf("GET {}: no data received for {}; the transfer stalled", url,
                         StallText(request.stall_timeout)));
    }
    if (t.error) return Fail(*t.error);
    if (r.stage != HttpResult::Stage::kDone) {
      return Fail(Errorf("GET {}: {}", current, r.error->Text()));
    }
    if (t.action == Transfer::Action::kFollow) {
      if (r.redirect_url.empty()) {
        return Fail(Errorf("GET {}: redirect without a usable Location", current));
      }
      if (auto ok = CheckRedirect(current, r.redirect_url); !ok) {
        return Fail(Wrap(fmt::format("GET {}: ", current), ok.error()));
      }
      if (hop + 1 >= kMaxRedirects) {
        return Fail(Errorf("GET {}: stopped after {} redirects", r.redirect_url, kMaxRedirects));
      }
      current = std::move(r.redirect_url);
      continue;
    }
    // Reached when the exchange completed without a head that chose writing or following.
    if (t.action != Transfer::Action::kWrite) {
      return Fail(Errorf("GET {}: no response", current));
    }
    // This final report is always made, because throttling or an unknown total may have held back
    // the last one in OnBody.
    if (on_bytes) on_bytes(t.done, t.total);
    return Ok();
  }
}

}  // namespace velmora::downloader
