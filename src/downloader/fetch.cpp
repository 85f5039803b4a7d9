// The transfer of an archive into the download file, resuming a partial one.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <sys/stat.h>

#include "downloader/internal.h"
#include "version/version.h"

namespace velmora::downloader {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportEvery = std::chrono::milliseconds(80);
constexpr size_t kBufferSize = size_t{64} * 1024;
constexpr int kMaxRedirects = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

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
  enum class Action { kNone, kFollow, kWrite, kWhole, kFail };

  Transfer(const std::string& url_in, const std::string& target_in, const ByteFunc& on_bytes_in,
           std::chrono::milliseconds stall, CURL* handle, int64_t kept_bytes)
      : url(url_in),
        target(target_in),
        on_bytes(on_bytes_in),
        stall_timeout(stall),
        curl(handle),
        kept(kept_bytes) {}

  const std::string& url;
  const std::string& target;
  const ByteFunc& on_bytes;
  std::chrono::milliseconds stall_timeout;
  CURL* curl = nullptr;
  int64_t kept = 0;

  // Headers of the response being read.
  std::string content_range;
  std::optional<int64_t> content_length;
  bool chunked = false;
  bool has_location = false;

  Action action = Action::kNone;
  std::optional<Error> error;
  File file;
  int64_t done = 0;
  int64_t total = -1;
  Clock::time_point last_report;

  // Progress seen by the stall check.
  curl_off_t last_received = -1;
  Clock::time_point last_receive_time = Clock::now();

  void ResetResponse() {
    content_range.clear();
    content_length.reset();
    chunked = false;
    has_location = false;
  }

  // Acts on a complete header block; false stops the transfer.
  bool OnHeadersDone() {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;  // an interim answer; the real one follows
    switch (code) {
      case 301:
      case 302:
      case 303:
      case 307:
      case 308:
        if (has_location) {
          action = Action::kFollow;
          return true;
        }
        break;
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
        return Begin(false);
      case 206:
        // Appending is right only when the body continues exactly where the
        // kept bytes end; any other partial answer restarts from byte 0.
        return Begin(kept > 0 && ContentRangeStart(content_range) == kept);
      default:
        break;
    }
    return Stop(Errorf("download server returned HTTP {}. URL: {}", code, url));
  }

  bool Stop(Error e) {
    action = Action::kFail;
    error = std::move(e);
    return false;
  }

  bool Begin(bool append) {
    if (!append) kept = 0;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(target.c_str(), flags, 0644);
    if (fd < 0) return Stop(Error::FromErrno("open", target, errno));
    file.Reset(fd);
    action = Action::kWrite;
    std::optional<int64_t> length = chunked ? std::nullopt : content_length;
    if (length) {
      total = kept + *length;
    } else if (kept > 0) {
      // A resumed answer without a length: the size after the slash of
      // Content-Range, when it states one.
      auto slash = content_range.rfind('/');
      auto whole = slash == std::string::npos
                       ? std::nullopt
                       : ParseInt(Trim(std::string_view(content_range).substr(slash + 1)));
      total = whole ? *whole : -1;
    } else {
      total = -1;
    }
    done = kept;
    if (on_bytes) on_bytes(done, total);
    last_report = Clock::now();
    return true;
  }

  bool OnBody(const char* data, size_t size) {
    if (action == Action::kFollow) return true;  // a redirect's body is not wanted
    if (action != Action::kWrite) return false;
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::write(file.Get(), data + off, size - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Stop(Error::FromErrno("write", target, errno));
      }
      off += static_cast<size_t>(n);
    }
    done += static_cast<int64_t>(size);
    bool finished = total > 0 && done >= total;
    auto now = Clock::now();
    if (finished || now - last_report >= kReportEvery) {
      if (on_bytes) on_bytes(done, total);
      last_report = now;
    }
    return true;
  }

  // False when nothing has arrived for too long.
  bool CheckStall(curl_off_t received) {
    auto now = Clock::now();
    if (received != last_received) {
      last_received = received;
      last_receive_time = now;
      return true;
    }
    if (now - last_receive_time < stall_timeout) return true;
    auto ms = stall_timeout.count();
    std::string span = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
    return Stop(Errorf("GET {}: no data received for {}; the transfer stalled", url, span));
  }
};

size_t HeaderCallback(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->ResetResponse();
    return n;
  }
  if (Trim(line).empty()) return t->OnHeadersDone() ? n : 0;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = Trim(line.substr(0, colon));
  std::string_view value = Trim(line.substr(colon + 1));
  if (EqualsNoCase(name, "Content-Length")) {
    t->content_length = ParseInt(value);
  } else if (EqualsNoCase(name, "Content-Range")) {
    t->content_range = std::string(value);
  } else if (EqualsNoCase(name, "Transfer-Encoding")) {
    t->chunked = value.find("chunked") != std::string_view::npos;
  } else if (EqualsNoCase(name, "Location")) {
    t->has_location = !value.empty();
  }
  return n;
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  return t->OnBody(data, n) ? n : 0;
}

int ProgressCallback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->CheckStall(dlnow) ? 0 : 1;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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
  GlobalInit();
  int64_t kept = 0;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) kept = st.st_size;

  std::string scheme = Scheme(url);
  if (scheme != "http" && scheme != "https") {
    return Fail(Errorf("unsupported URL {}: only http and https are used", url));
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Error("cannot create an HTTP request"));
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : version::DistributionHeaders()) {
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (kept > 0) list = curl_slist_append(list, fmt::format("Range: bytes={}-", kept).c_str());
    headers.reset(list);
  }

  std::string current = url;
  for (int hop = 0;; ++hop) {
    Transfer t(url, target, on_bytes,
               std::chrono::duration_cast<std::chrono::milliseconds>(options.stall_timeout),
               curl.get(), kept);
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           options.connect_timeout)
                                           .count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(c);
    if (t.action == Transfer::Action::kWhole) return Ok();
    if (t.error) return Fail(*t.error);
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      return Fail(Errorf("GET {}: {}", current, text));
    }
    if (t.action == Transfer::Action::kFollow) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (!next) return Fail(Errorf("GET {}: redirect without a usable Location", current));
      std::string next_url = next;
      if (auto ok = CheckRedirect(current, next_url); !ok) {
        return Fail(Wrap(fmt::format("GET {}: ", current), ok.error()));
      }
      if (hop + 1 >= kMaxRedirects) {
        return Fail(Errorf("GET {}: stopped after {} redirects", next_url, kMaxRedirects));
      }
      current = std::move(next_url);
      continue;
    }
    if (t.action != Transfer::Action::kWrite) {
      return Fail(Errorf("GET {}: no response", current));
    }
    if (on_bytes) on_bytes(t.done, t.total);
    return Ok();
  }
}

}  // namespace velmora::downloader
