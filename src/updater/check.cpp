/*
 * Decides whether a newer application release is published by fetching the release manifest over
 * HTTP, checking that its body is one JSON document of acceptable depth, and comparing its version
 * with the running one. CheckForUpdates tries the configured manifest URL, plus the fallback only
 * behind the default, and then passes the decoded manifest to CheckManifestUpdate, which builds
 * the answer without network access. A successful answer goes into a process-wide cache guarded by
 * a reader-writer lock. When that answer has an update, the code also looks for a package already
 * downloaded for it.
 */
#include "updater/check.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_get.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "updater/download.h"
#include "updater/semver.h"
#include "version/version.h"

namespace velmora::updater {
namespace {

constexpr std::chrono::milliseconds kCheckTimeout{6000};
// Read once per check when the request is built, so a value set in a test applies to the next
// check and not to one in flight.
std::atomic<int64_t> check_timeout_ms{kCheckTimeout.count()};

std::shared_mutex cache_mu;
// A function-local static, built on first use; cache_mu guards every read and write of it.
ReleaseInfoPtr& Cache() {
  static ReleaseInfoPtr cached;
  return cached;
}

// The answer when nothing newer is known: latest equals current, has_update stays false, and the
// link points to the releases page.
ReleaseInfoPtr NoUpdate(const std::string& current) {
  auto r = std::make_shared<ReleaseInfo>();
  r->current_version = current;
  r->latest_version = current;
  r->release_url = ReleasesPageURL();
  return r;
}

struct Fetched {
  long status = 0;
  std::string body;
};

}  // namespace

std::string ReleasesPageURL() { return version::WebOrigin() + "/releases"; }

void SetCheckTimeoutForTesting(std::chrono::milliseconds timeout) {
  // Zero or a negative value restores 6000 ms; for example, 1500 ms is kept as 1500.
  check_timeout_ms = (timeout.count() > 0 ? timeout : kCheckTimeout).count();
}

ReleaseInfoPtr GetCachedReleaseInfo() {
  std::shared_lock lock(cache_mu);
  return Cache();
}

void SetCachedReleaseInfo(ReleaseInfoPtr info) {
  std::unique_lock lock(cache_mu);
  Cache() = std::move(info);
}

ReleaseInfoPtr CheckManifestUpdate(const manifest::Manifest* m, std::string_view current_version) {
  const std::string current = cleanVersion(current_version);
  // A missing manifest, a missing app section or a blank version gives a no-update answer, not an
  // error.
  if (m == nullptr || !m->app || IsBlank(m->app->version)) return NoUpdate(current);
  const manifest::AppUpdateInfo& app = *m->app;

  auto r = std::make_shared<ReleaseInfo>();
  r->current_version = current;
  r->latest_version = cleanVersion(app.version);
  // Only a strictly newer version counts; an equal or older one compares to 0 or -1 and gives no
  // update.
  r->has_update = CompareSemVer(r->latest_version, current) == 1;
  // Mandatory needs an update plus either the manifest's flag or a current version below
  // min_version. For example, current 1.2.0, min 1.3.0 and latest 1.4.0 make it mandatory even
  // when the flag is false.
  r->mandatory = r->has_update &&
                 (app.mandatory || (!IsBlank(app.min_version) &&
                                    CompareSemVer(current, cleanVersion(app.min_version)) == -1));

  r->release_url = app.url;
  // A platform entry replaces the general URL only when its own URL is not blank, and its digest
  // is taken only together with that URL.
  auto it = app.platforms.find(manifest::CurrentPlatform());
  if (it != app.platforms.end() && !IsBlank(it->second.url)) {
    r->release_url = it->second.url;
    r->sha256 = std::string(TrimSpace(it->second.sha256));
  }
  if (IsBlank(r->release_url)) r->release_url = ReleasesPageURL();

  r->release_name = std::string(TrimSpace(app.name));
  if (r->release_name.empty()) r->release_name = fmt::format("Velmora {}", r->latest_version);
  r->min_version = std::string(TrimSpace(app.min_version));
  r->release_notes = app.notes;
  r->published_at = app.published_at;
  return r;
}

Result<ReleaseInfoPtr> CheckForUpdates(std::string_view current_version) {
  const std::string current = cleanVersion(current_version);

  const std::string primary = manifest::GetManifestURL();
  std::vector<std::string> candidates = {primary};
  // The fallback is tried only after the default URL; an overridden URL gets no second attempt.
  if (primary == manifest::DefaultManifestURL()) {
    candidates.push_back(manifest::FallbackManifestURL());
  }

  HttpRequest request;
  request.headers = {
      "Accept: application/json",
      fmt::format("User-Agent: VelMora/{}", current),
      "X-VelMora-Client: desktop-app",
      fmt::format("Origin: {}", version::WebOrigin()),
  };
  request.total_timeout = std::chrono::milliseconds(check_timeout_ms.load());

  std::optional<Error> last_error;
  std::optional<Fetched> response;
  for (const std::string& url : candidates) {
    request.url = url;
    Fetched fetched;
    HttpResult res = HttpGet(
        request,
        [&](const HttpHead& head) {
          fetched.status = head.status;
          return head.status == 200;  // any other answer is decided without its body
        },
        [&](std::string_view piece) -> Status {
          // Each received piece goes through the manifest appender, and a failure there ends the
          // transfer at the body stage.
          return manifest::AppendManifestPiece(fetched.body, piece);
        });
    // Build or connection failures move on to the next candidate, keeping only the most recent
    // error.
    if (res.stage == HttpResult::Stage::kNotBuilt) {
      last_error = Wrap("failed to create update request: ", *res.error);
      continue;
    }
    if (res.stage == HttpResult::Stage::kNoResponse) {
      last_error =
          Wrapf(*res.error, "unable to reach update server ({}): {}", url, res.error->Text());
      continue;
    }
    // A body failure on a 200 answer is final; the fallback is not tried because a server was
    // reached.
    if (res.stage == HttpResult::Stage::kBody && fetched.status == 200) {
      return Fail(Wrap("failed to read response body: ", *res.error));
    }
    // Any other answer ends the search, including a non-200 whose body the head callback refused.
    response = std::move(fetched);
    break;
  }
  // Reached only when every candidate failed before any response; the primary is always a
  // candidate, so last_error is set.
  if (!response) return Fail(*last_error);

  // A 404 means no manifest is published, and the no-update record leaves the cache untouched.
  if (response->status == 404) return NoUpdate(current);
  if (response->status != 200) {
    return Fail(Errorf("update check received unexpected status code: {}", response->status));
  }

  // The body must be exactly one document: text after it is an error here.
  // Its depth is judged before anything is built from it.
  if (Status depth = CheckJsonDepth(response->body); !depth) {
    return Fail(Wrap("failed to parse manifest metadata: ", depth.error()));
  }
  try {
    // The parsed value is discarded; this parse serves only as the check, before manifest::Parse
    // decodes the same body.
    nlohmann::json whole = nlohmann::json::parse(response->body);
    (void)whole;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrap("failed to parse manifest metadata: ", Error(e.what())));
  }
  Result<manifest::Manifest> m = manifest::Parse(response->body);
  if (!m) return Fail(Wrap("failed to parse manifest metadata: ", m.error()));

  ReleaseInfoPtr answer = CheckManifestUpdate(&*m, current);
  // Cached on every successful parse; the package lookup after it may only publish a ready record,
  // and its result is ignored here.
  SetCachedReleaseInfo(answer);
  if (answer->has_update) (void)CheckDownloadedPackage(answer);
  return answer;
}

}  // namespace velmora::updater
