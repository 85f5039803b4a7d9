// The remote manifest over HTTP(S) with libcurl.

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/http_get.h"
#include "base/quote.h"
#include "manifest/manifest.h"
#include "version/version.h"

namespace velmora::manifest {
namespace {

// The total time one fetch may take when no positive override has been set.
constexpr std::chrono::milliseconds kFetchTimeout{5000};

// Process-wide overrides, each read and written under mu: an empty URL or a zero timeout means the
// built-in value is used.
struct Settings {
  std::mutex mu;
  std::string default_url;
  std::string fallback_url;
  std::chrono::milliseconds timeout{0};
};

// A function-local static, built on first use with thread-safe initialisation, so the settings
// exist before any caller reaches them.
Settings& TheSettings() {
  static Settings s;
  return s;
}

std::chrono::milliseconds FetchTimeout() {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mu);
  // A zero or negative override falls back: after SetFetchTimeoutForTesting(0ms) a fetch again
  // gets 5000 ms.
  return s.timeout.count() > 0 ? s.timeout : kFetchTimeout;
}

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

}  // namespace

std::string DefaultManifestURL() {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mu);
  // An empty override, as after SetManifestURLsForTesting("", ""), restores the built-in address.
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
  // The environment variable wins over both the built-in address and any testing override; an
  // empty value counts as unset.
  if (const char* v = std::getenv("VELMORA_MANIFEST_URL"); v != nullptr && *v != '\0') return v;
  return DefaultManifestURL();
}

Status AppendManifestPiece(std::string& body, std::string_view piece) {
  // Subtracting instead of adding cannot overflow, as body only grows through this check and so
  // never exceeds the limit; the size in the message is the limit divided by 1024 twice.
  if (piece.size() > kMaxManifestBytes - body.size()) {
    return Fail(Errorf("manifest larger than {} MiB", kMaxManifestBytes >> 20));
  }
  body.append(piece);
  return Ok();
}

Result<Manifest> FetchFromURL(const std::string& url) {
  // The scheme is checked before any request is built, so a malformed URL or a scheme such as ftp
  // fails without network traffic.
  Result<std::string> scheme = UrlScheme(url);
  if (!scheme) {
    return Fail(Wrap("failed to create request: ",
                     Errorf("parse {}: {}", Quote(url), scheme.error().Text())));
  }
  if (*scheme != "http" && *scheme != "https") {
    return Fail(Wrap("request failed: ",
                     Errorf("Get {}: unsupported protocol scheme {}", Quote(url), Quote(*scheme))));
  }

  HttpRequest request;
  request.url = url;
  for (const auto& [name, value] : version::DistributionHeaders()) {
    request.headers.push_back(name + ": " + value);
  }
  request.headers.push_back("Accept:");  // curl's own "Accept: */*" is not ours to send
  request.total_timeout = FetchTimeout();
  request.accept_encoding = "gzip";
  request.no_proxy = NoProxyList();

  // Only a 200 response's body is read; any other status ends the transfer
  // at its first piece.
  long status = 0;
  bool stopped_for_status = false;
  std::optional<Error> too_large;
  std::string body;
  HttpResult res = HttpGet(
      request,
      [&](const HttpHead& head) {
        // Only the status is kept; returning true lets the transfer go on to the body.
        status = head.status;
        return true;
      },
      [&](std::string_view piece) -> Status {
        // A non-200 status aborts the transfer at its first piece; the flag tells the later check
        // that this abort was ours, so the status, not a transport error, is reported.
        if (status != 200) {
          stopped_for_status = true;
          return Fail(Errorf("unexpected status {}", status));
        }
        Status appended = AppendManifestPiece(body, piece);
        // The size error is kept apart so it is returned as it is instead of as a wrapped failure
        // of the aborted transfer.
        if (!appended) too_large = appended.error();
        return appended;
      });
  if (res.stage == HttpResult::Stage::kNotBuilt) {
    return Fail(Wrap("failed to create request: ", *res.error));
  }
  if (too_large) return Fail(*too_large);
  if (res.stage != HttpResult::Stage::kDone && !stopped_for_status) {
    return Fail(Wrap("request failed: ", Errorf("Get {}: {}", Quote(url), res.error->Text())));
  }
  // Also catches a non-200 response with an empty body, where the piece callback never ran.
  if (status != 200) return Fail(Errorf("unexpected status {}", status));

  auto m = Parse(body);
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
    // A failing fallback's own error is dropped; the error of the first address is the one
    // reported.
    if (auto second = FetchFromURL(FallbackManifestURL())) return second;
  }
  return Fail(Wrap("manifest fetch: ", first.error()));
}

Manifest Load() {
  auto m = Fetch();
  // A failed fetch, or a manifest with no engine this application knows, falls back to the
  // embedded copy.
  if (m && !m->engines.empty()) return std::move(*m);
  return Default();
}

std::vector<std::string> EngineVersions(std::string_view engine) {
  // Each call loads the manifest afresh.
  return Load().AvailableVersions(engine);
}

}  // namespace velmora::manifest
