// The remote manifest over HTTP(S) with libcurl.

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/quote.h"
#include "manifest/manifest.h"
#include "version/version.h"

namespace velmora::manifest {
namespace {

constexpr std::chrono::milliseconds kFetchTimeout{5000};

struct Settings {
  std::mutex mu;
  std::string default_url;
  std::string fallback_url;
  std::chrono::milliseconds timeout{0};
};

Settings& TheSettings() {
  static Settings s;
  return s;
}

std::chrono::milliseconds FetchTimeout() {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mu);
  return s.timeout.count() > 0 ? s.timeout : kFetchTimeout;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Loopback is never sent through a proxy, whatever the environment says.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

struct Exchange {
  CURL* handle = nullptr;
  std::string body;
  bool stopped_for_status = false;
};

// Only a 200 response's body is read; any other status ends the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    ex->stopped_for_status = true;
    return 0;
  }
  ex->body.append(data, size * count);
  return size * count;
}

}  // namespace

std::string DefaultManifestURL() {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mu);
  return s.default_url.empty() ? std::string(VELMORA_DEFAULT_MANIFEST_URL) : s.default_url;
}

std::string FallbackManifestURL() {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mu);
  return s.fallback_url.empty() ? std::string(VELMORA_FALLBACK_MANIFEST_URL) : s.fallback_url;
}

void SetManifestURLsForTesting(std::string default_url, std::string fallback_url) {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mu);
  s.default_url = std::move(default_url);
  s.fallback_url = std::move(fallback_url);
}

void SetFetchTimeoutForTesting(std::chrono::milliseconds timeout) {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mu);
  s.timeout = timeout;
}

std::string GetManifestURL() {
  if (const char* v = std::getenv("VELMORA_MANIFEST_URL"); v != nullptr && *v != '\0') return v;
  return DefaultManifestURL();
}

Result<Manifest> FetchFromURL(const std::string& url) {
  InitCurlOnce();

  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed) return Fail(Error("failed to create request: out of memory"));
  if (CURLUcode rc =
          curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(Wrap("failed to create request: ",
                     Errorf("parse {}: {}", Quote(url), curl_url_strerror(rc))));
  }
  std::string scheme;
  {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) == CURLUE_OK && raw != nullptr) {
      for (const char* p = raw; *p != '\0'; ++p) {
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      }
      curl_free(raw);
    }
  }
  if (scheme != "http" && scheme != "https") {
    return Fail(Wrap("request failed: ",
                     Errorf("Get {}: unsupported protocol scheme {}", Quote(url), Quote(scheme))));
  }

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Fail(Error("failed to create request: out of memory"));
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : version::DistributionHeaders()) add_header(name + ": " + value);
  add_header("Accept:");  // curl's own "Accept: */*" is not ours to send

  Exchange ex;
  ex.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string no_proxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects stay on http(s), and never step down from https to http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(FetchTimeout().count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped_for_status)) {
    const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(Wrap("request failed: ", Errorf("Get {}: {}", Quote(url), reason)));
  }
  if (status != 200) return Fail(Errorf("unexpected status {}", status));

  auto m = Parse(ex.body);
  if (!m) return Fail(Wrap("parse: ", m.error()));
  return m;
}

Result<Manifest> Fetch() {
  const std::string url = GetManifestURL();
  auto first = FetchFromURL(url);
  if (first) return first;
  // The fallback stands in only for the built-in address, never for one the
  // user chose.
  if (url == DefaultManifestURL()) {
    if (auto second = FetchFromURL(FallbackManifestURL())) return second;
  }
  return Fail(Wrap("manifest fetch: ", first.error()));
}

Manifest Load() {
  auto m = Fetch();
  if (m && !m->engines.empty()) return std::move(*m);
  return Default();
}

std::vector<std::string> EngineVersions(std::string_view engine) {
  return Load().AvailableVersions(engine);
}

}  // namespace velmora::manifest
