/*
 * Performs HTTP GET requests through libcurl and streams the response head and body to handlers
 * supplied by the caller. Get parses the URL, reuses or creates the easy handle held by
 * HttpClient, and wires a Transfer record into the header, body and progress callbacks. OnHeader
 * rebuilds the head for each response in a redirect or interim chain and passes only the final one
 * to the head handler; OnBody forwards chunks, and OnProgress aborts a stalled transfer. The
 * result records how far the exchange got and the most specific error available.
 */
#include "base/http_get.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace velmora {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 64L * 1024;

// libcurl's global setup runs once per process, on the first URL parse, whichever thread reaches
// it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter covers every libcurl allocation, chosen by overload, so CurlPtr frees each object
// with its matching call.
struct CurlDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Strips the ASCII whitespace around header values; an all-blank input gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// The URL parsed the way every request checks it first.
Result<CurlPtr<CURLU>> ParseUrl(const std::string& url) {
  GlobalInit();
  CurlPtr<CURLU> u(curl_url());
  if (!u) return Fail(Error("out of memory"));
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse here; the request setup later limits transfers
  // to http and https.
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      uc != CURLUE_OK) {
    return Fail(Error(curl_url_strerror(uc)));
  }
  return u;
}

std::string SchemeOf(CURLU* u) {
  char* raw = nullptr;
  // A missing scheme yields an empty string rather than an error; CurlPtr frees the libcurl string
  // after lower-casing.
  if (curl_url_get(u, CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  return AsciiLower(CurlPtr<char>(raw).get());
}

struct Transfer {
  const HeadHandler* on_head = nullptr;
  const BodyHandler* on_body = nullptr;
  bool follow = true;
  // Head of the response being received; the final one once complete.
  HttpHead head;
  // Set once the final head reaches the head handler, so the handler runs at most once and a later
  // failure reports Stage::kBody.
  bool responded = false;
  bool stop_reading = false;  // the head handler declined the body
  std::optional<Error> body_error;
  // Stall detection: the time anything last arrived, and the limit.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::chrono::milliseconds stall_limit{0};
  bool stalled = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this periodically while the transfer runs; a nonzero return aborts the transfer,
  // and stalled tells Get to report a timeout rather than libcurl's abort message.
  if (std::chrono::steady_clock::now() - t->last_activity > t->stall_limit) {
    t->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// Case-insensitive "Name:" prefix; the value, trimmed, when it matches.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  // The character right after the name must be the colon, so "Content-Length: 42" matches and
  // yields the trimmed "42", while "Content-Length-X: 1" does not match.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (AsciiLower(line.substr(0, name.size())) != AsciiLower(name)) return std::nullopt;
  return Trim(line.substr(name.size() + 1));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Any header bytes count as activity for stall detection.
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new response begins (redirect, 1xx, final)
    t->head = HttpHead{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The three characters after the first space form the code: "HTTP/1.1 200 OK" and "HTTP/2
      // 200" both give 200; a malformed code leaves status at 0.
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->head.status);
    }
    return len;
  }
  if (line.empty()) {  // end of this response's head
    const long s = t->head.status;
    const bool interim = s >= 100 && s < 200;
    // libcurl follows a 3xx answer that names a place (an empty one it ignores).
    const bool followed = t->follow && s >= 300 && s < 400 && !t->head.location.empty();
    // Interim 1xx heads and redirects that libcurl will follow are skipped, so the handler sees
    // only the head whose body is delivered.
    if (interim || followed || t->responded) return len;
    t->responded = true;
    if (*t->on_head && !(*t->on_head)(t->head)) {
      t->stop_reading = true;
      // Returning fewer bytes than given makes libcurl stop with CURLE_WRITE_ERROR, which Get
      // treats as success because stop_reading is set.
      return 0;  // ends the transfer here; the result counts as done
    }
    return len;
  }
  if (auto v = HeaderValue(line, "Content-Length")) {
    int64_t n64 = -1;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n64);
    // The whole value must be a non-negative number; otherwise content_length keeps its default.
    if (ec == std::errc() && ptr == v->data() + v->size() && n64 >= 0) {
      t->head.content_length = n64;
    }
  } else if (auto v = HeaderValue(line, "Content-Range")) {
    t->head.content_range = std::string(*v);
  } else if (auto v = HeaderValue(line, "Location")) {
    t->head.location = std::string(*v);
  } else if (auto v = HeaderValue(line, "Transfer-Encoding")) {
    // This is a substring test, so "gzip, chunked" also counts as chunked.
    t->head.chunked = v->find("chunked") != std::string_view::npos;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->stop_reading) return 0;
  if (*t->on_body) {
    Status st = (*t->on_body)(std::string_view(data, len));
    if (!st) {
      // The handler's error is kept so Get reports it in place of libcurl's generic write failure.
      t->body_error = std::move(st.error());
      return 0;
    }
  }
  return len;
}

}  // namespace

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResult HttpClient::Get(const HttpRequest& request, const HeadHandler& on_head,
                           const BodyHandler& on_body) {
  HttpResult result;

  Result<CurlPtr<CURLU>> parsed = ParseUrl(request.url);
  if (!parsed) {
    result.stage = HttpResult::Stage::kNotBuilt;
    result.error = Errorf("parse \"{}\": {}", request.url, parsed.error().Text());
    return result;
  }
  const std::string scheme = SchemeOf(parsed->get());

  // The handle is created on first use and kept across calls so connections can be reused.
  if (handle_ == nullptr) {
    handle_ = curl_easy_init();
  } else {
    // Options go back to their defaults; connections and caches stay.
    curl_easy_reset(static_cast<CURL*>(handle_));
  }
  if (handle_ == nullptr) {
    result.stage = HttpResult::Stage::kNotBuilt;
    result.error = Error("cannot create an HTTP client");
    return result;
  }
  CurlPtr<curl_slist> headers;
  for (const std::string& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) {
      result.error = Error("out of memory");
      return result;
    }
    (void)headers.release();  // the list now continues in `next`
    headers.reset(next);
  }

  Transfer t;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.follow = request.follow_redirects;
  t.stall_limit = request.stall_timeout;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = static_cast<CURL*>(handle_);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Stops libcurl from using signals for timeouts, which matters when requests run on worker
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.follow_redirects) {
    // Once on https, stay on https: a redirect may not downgrade the transport.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  if (!request.accept_encoding.empty()) {
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, request.accept_encoding.c_str());
  }
  if (!request.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, request.no_proxy.c_str());
  // A zero duration leaves libcurl's default in place; the connect timeout below follows the same
  // rule.
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // libcurl runs the progress callback only when NOPROGRESS is cleared, so stall checks are
    // active only when a stall limit is given.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = curl_easy_perform(c);
  result.head = t.head;
  // libcurl reports here where a redirect pointed when that redirect was not followed.
  if (char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
    result.redirect_url = next;
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stop_reading)) {
    result.stage = HttpResult::Stage::kDone;
    return result;
  }
  result.stalled = t.stalled;
  result.timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.stalled;
  result.stage = t.responded ? HttpResult::Stage::kBody : HttpResult::Stage::kNoResponse;
  if (t.stalled) {
    // The limit is shown in whole seconds, rounded up: a 1500 ms limit reads "no data received for
    // 2 s".
    const auto secs = (request.stall_timeout.count() + 999) / 1000;
    result.error = Errorf("no data received for {} s", secs);
  } else if (t.body_error) {
    result.error = std::move(t.body_error);
  } else if (errbuf[0] != '\0') {
    result.error = Error(errbuf);
  } else {
    result.error = Error(curl_easy_strerror(rc));
  }
  return result;
}

HttpResult HttpGet(const HttpRequest& request, const HeadHandler& on_head,
                   const BodyHandler& on_body) {
  // A fresh client is built for each call, so this function reuses no connection between calls.
  return HttpClient().Get(request, on_head, on_body);
}

Result<std::string> UrlScheme(const std::string& url) {
  Result<CurlPtr<CURLU>> parsed = ParseUrl(url);
  if (!parsed) return Fail(parsed.error());
  return SchemeOf(parsed->get());
}

std::optional<std::string> UrlPath(const std::string& url) {
  Result<CurlPtr<CURLU>> parsed = ParseUrl(url);
  if (!parsed) return std::nullopt;
  char* raw = nullptr;
  // The path comes back URL-decoded; any parse or lookup failure gives nullopt rather than an
  // error.
  if (curl_url_get(parsed->get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlPtr<char> path(raw);
  return std::string(path.get());
}

}  // namespace velmora
