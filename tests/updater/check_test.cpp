/*
 * Tests the update check. CheckManifestUpdate turns a parsed manifest and the running version into
 * a ReleaseInfo, which is checked here field by field and in its JSON form. CheckForUpdates is
 * then exercised against local raw HTTP servers, with SetManifestURLsForTesting choosing the
 * default and fallback manifest URLs and VELMORA_MANIFEST_URL overriding them. The tests cover the
 * request headers, when the fallback is tried, the error texts, the size, depth and time limits,
 * which answers are cached, and how a package already on disk sets the progress.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_http_server.h"
#include "updater/check.h"
#include "updater/semver.h"
#include "updater_fixture.h"

namespace velmora::updater {
namespace {

using test_http::RawHttpServer;
using test_http::RawReply;
using test_http::RawRequest;
using ::testing::StartsWith;

// A server that answers every request with one reply.
RawHttpServer::Handler Always(RawReply reply) {
  // The reply is captured by value, so every request gets this same answer whatever happens to the
  // caller's copy.
  return [reply](const RawRequest&) { return reply; };
}

// Status defaults to 200; the content type is always JSON.
RawReply Json(const std::string& body, int status = 200) {
  RawReply r;
  r.status = status;
  r.body = body;
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

class CheckTest : public UpdaterTest {};

// ---- building the answer --------------------------------------------------

TEST_F(CheckTest, ManifestAnswerTable) {
  // Each case is one manifest and one running version with the whole expected answer. Traced
  // examples: with a minimum of " 0.3.0 " and 0.2.1-beta running, the minimum is trimmed and the
  // update turns mandatory. A mandatory flag with no newer version reports mandatory false. A
  // whitespace-only app version counts as no app entry, so the answer points at the releases page.
  const std::string pkg = "https://h/releases/Velmora-0.3.0-x.tar.gz";
  struct Case {
    std::string name;
    std::string manifest;  // JSON
    std::string running;
    bool has_update, mandatory;
    std::string latest, release_url, sha256, min_version, release_name;
  };
  const std::string page = ReleasesPageURL();
  const std::vector<Case> cases = {
      {"same version, mandatory", ManifestJSON("0.2.1-beta", pkg, "ab", true, "0.2.1-beta"),
       "0.2.1-beta", false, false, "0.2.1-beta", pkg, "ab", "0.2.1-beta", "Velmora 0.2.1-beta"},
      {"newer, not mandatory", ManifestJSON("0.3.0", pkg, "ab", false, "0.2.1-beta"), "0.2.1-beta",
       true, false, "0.3.0", pkg, "ab", "0.2.1-beta", "Velmora 0.3.0"},
      {"newer, below min", ManifestJSON("0.3.0", pkg, "ab", false, " 0.3.0 "), "0.2.1-beta", true,
       true, "0.3.0", pkg, "ab", "0.3.0", "Velmora 0.3.0"},
      {"mandatory but running newer", ManifestJSON("0.3.0", pkg, "ab", true), "0.4.0", false, false,
       "0.3.0", pkg, "ab", "", "Velmora 0.3.0"},
      {"release above its pre-release", ManifestJSON("0.2.1", pkg, "", false), "0.2.1-beta", true,
       false, "0.2.1", pkg, "", "", "Velmora 0.2.1"},
      {"leading v cleaned", ManifestJSON("v0.3.0", pkg, " AB \n"), "v0.2.1-beta", true, false,
       "0.3.0", pkg, "AB", "", "Velmora 0.3.0"},
      {"no platform entry", ManifestJSON("0.3.0", "", ""), "0.2.1-beta", true, false, "0.3.0",
       "https://velmora.dev/release/0.3.0", "", "", "Velmora 0.3.0"},
      {"empty object", "{}", "0.2.1-beta", false, false, "0.2.1-beta", page, "", "", ""},
      {"blank app version", R"({"app":{"version":"  ","url":"https://x"}})", "v0.2.1-beta", false,
       false, "0.2.1-beta", page, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // value() requires every case's manifest to parse; each case builds its own.
    manifest::Manifest m = manifest::Parse(c.manifest).value();
    ReleaseInfoPtr r = CheckManifestUpdate(&m, c.running);
    EXPECT_EQ(r->has_update, c.has_update);
    EXPECT_EQ(r->mandatory, c.mandatory);
    // The running version is reported cleaned, e.g. "v0.2.1-beta" becomes "0.2.1-beta".
    EXPECT_EQ(r->current_version, cleanVersion(c.running));
    EXPECT_EQ(r->latest_version, c.latest);
    EXPECT_EQ(r->release_url, c.release_url);
    EXPECT_EQ(r->sha256, c.sha256);
    EXPECT_EQ(r->min_version, c.min_version);
    EXPECT_EQ(r->release_name, c.release_name);
  }
  // A null manifest still yields an answer, pointing at the releases page.
  EXPECT_EQ(CheckManifestUpdate(nullptr, "1.0")->release_url, page);
}

// A whitespace-only platform URL counts as no platform entry: release_url falls back to the
// per-version page and the entry's digest "abcd" is dropped. A given name, once trimmed, replaces
// the built release name.
TEST_F(CheckTest, BlankPlatformURLGivesNoDigest) {
  nlohmann::json doc = nlohmann::json::parse(ManifestJSON("0.3.0", "x", "abcd"));
  doc["app"]["platforms"][manifest::CurrentPlatform()]["url"] = "  ";
  doc["app"]["name"] = "  Big Release ";
  manifest::Manifest m = manifest::Parse(doc.dump()).value();
  ReleaseInfoPtr r = CheckManifestUpdate(&m, "0.2.1-beta");
  EXPECT_EQ(r->release_url, "https://velmora.dev/release/0.3.0");
  EXPECT_EQ(r->sha256, "");
  EXPECT_EQ(r->release_name, "Big Release");
}

// ordered_json keeps the serialiser's key order. min_version and sha256 are left out while empty
// and appear in fixed positions once set.
TEST_F(CheckTest, ReleaseInfoJSONKeysAndOmissions) {
  ReleaseInfo r;
  r.current_version = "1";
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"has_update":false,"mandatory":false,"current_version":"1","latest_version":"",)"
            R"("release_url":"","release_name":"","release_notes":"","published_at":""})");
  r.min_version = "0.1";
  r.sha256 = "ab";
  j = r;
  EXPECT_EQ(j.dump(),
            R"({"has_update":false,"mandatory":false,"current_version":"1","latest_version":"",)"
            R"("min_version":"0.1","release_url":"","release_name":"","release_notes":"",)"
            R"("published_at":"","sha256":"ab"})");
}

// ---- the exchange ---------------------------------------------------------

TEST_F(CheckTest, SendsTheFourHeadersAndCachesTheAnswer) {
  // The fallback is unreachable, so success shows the primary URL answered; exactly one request is
  // expected.
  RawHttpServer server(Always(Json(ManifestJSON("0.3.0", "https://h/p.tar.gz", "ab"))));
  manifest::SetManifestURLsForTesting(server.URL("/manifest.json"), DeadURL());

  // The padded "v" version shows up cleaned in the user-agent below.
  Result<ReleaseInfoPtr> r = CheckForUpdates(" v0.2.1-beta ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->has_update);
  // A successful check leaves its answer as the cached one.
  EXPECT_EQ(GetCachedReleaseInfo(), *r);

  std::vector<RawRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("user-agent"), "VelMora/0.2.1-beta");
  EXPECT_EQ(reqs[0].Header("x-velmora-client"), "desktop-app");
  EXPECT_EQ(reqs[0].Header("origin"), "https://velmora.dev");
}

// A URL from the environment that differs from the default is used alone: its failure is the
// error, naming that URL with a cause after the colon, and the fallback gets no request.
TEST_F(CheckTest, EnvironmentURLGetsNoFallback) {
  RawHttpServer fallback(Always(Json("{}")));
  manifest::SetManifestURLsForTesting(DeadURL(), fallback.URL("/manifest.json"));
  const std::string dead = DeadURL();
  velmora::testing::ScopedEnv env("VELMORA_MANIFEST_URL", dead);

  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("unable to reach update server (" + dead + "): "));
  EXPECT_GT(r.error().Text().size(), ("unable to reach update server (" + dead + "): ").size());
  EXPECT_EQ(fallback.Requests().size(), 0u);
}

// An environment value equal to the default URL is treated as the default, so the fallback is
// still tried and answers.
TEST_F(CheckTest, EnvironmentNamingTheDefaultURLKeepsTheFallback) {
  RawHttpServer fallback(Always(Json(ManifestJSON("0.3.0", "", ""))));
  const std::string def = DeadURL();
  manifest::SetManifestURLsForTesting(def, fallback.URL("/manifest.json"));
  velmora::testing::ScopedEnv env("VELMORA_MANIFEST_URL", def);

  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->latest_version, "0.3.0");
}

TEST_F(CheckTest, UnreachableDefaultFallsBackAndA404KeepsTheCache) {
  RawReply reply = Json(ManifestJSON("0.3.0", "", ""));
  // Captured by reference, so assigning reply later changes what the next request gets.
  RawHttpServer fallback([&](const RawRequest&) { return reply; });
  manifest::SetManifestURLsForTesting(DeadURL(), fallback.URL("/manifest.json"));

  Result<ReleaseInfoPtr> first = CheckForUpdates("0.2.1-beta");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->latest_version, "0.3.0");
  EXPECT_EQ(GetCachedReleaseInfo(), *first);

  // The fallback now answers 404. That gives a no-update answer (latest equal to running, releases
  // page, empty name), which is returned but not cached and leaves the progress untouched.
  reply = Json("", 404);
  UpdateProgress before = GetCurrentProgress();
  Result<ReleaseInfoPtr> second = CheckForUpdates("0.2.1-beta");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE((*second)->has_update);
  EXPECT_EQ((*second)->latest_version, "0.2.1-beta");
  EXPECT_EQ((*second)->release_url, ReleasesPageURL());
  EXPECT_EQ((*second)->release_name, "");
  EXPECT_EQ(GetCachedReleaseInfo(), *first) << "a 404 answer is not cached";
  EXPECT_EQ(GetCurrentProgress(), before);
}

// A bad status is an answer rather than a failure to reach the server, so the fallback is not
// asked and nothing is cached.
TEST_F(CheckTest, BadStatusStopsWithoutFallback) {
  RawHttpServer primary(Always(Json("{}", 503)));
  RawHttpServer fallback(Always(Json("{}")));
  manifest::SetManifestURLsForTesting(primary.URL("/manifest.json"),
                                      fallback.URL("/manifest.json"));
  // The cache is cleared so the final check can show that the error stored nothing.
  SetCachedReleaseInfo(nullptr);

  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "update check received unexpected status code: 503");
  EXPECT_EQ(fallback.Requests().size(), 0u);
  EXPECT_EQ(GetCachedReleaseInfo(), nullptr);
}

// A body past the manifest limit is not read on (its first value is a valid
// document, so only the limit can refuse it) and nothing is cached.
TEST_F(CheckTest, ABodyPastTheLimitIsRefused) {
  const std::string doc = ManifestJSON("0.3.0", "https://h/p.tar.gz", "ab");
  // The valid document plus kMaxManifestBytes spaces is certain to exceed the limit.
  RawHttpServer server(Always(Json(doc + std::string(manifest::kMaxManifestBytes, ' '))));
  manifest::SetManifestURLsForTesting(server.URL("/manifest.json"), DeadURL());
  SetCachedReleaseInfo(nullptr);

  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to read response body: manifest larger than 8 MiB");
  EXPECT_EQ(GetCachedReleaseInfo(), nullptr);
}

// With both URLs unreachable, the error names the fallback, the last URL tried.
TEST_F(CheckTest, BothUnreachableNamesTheFallback) {
  const std::string fb = DeadURL();
  manifest::SetManifestURLsForTesting(DeadURL(), fb);
  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("unable to reach update server (" + fb + "): "));
}

TEST_F(CheckTest, MalformedURLIsABuildFailure) {
  manifest::SetManifestURLsForTesting(DeadURL(), DeadURL());
  // The unclosed bracket makes the URL unparsable, which fails while the request is being built,
  // before any connection is attempted.
  velmora::testing::ScopedEnv env("VELMORA_MANIFEST_URL", "http://[::1");
  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("failed to create update request: "));
}

TEST_F(CheckTest, OnlyHttpAndHttpsAreSpoken) {
  const std::string file = data_.Sub("manifest.json");
  WriteFile(file, ManifestJSON("9.0.0", "", ""));
  velmora::testing::ScopedEnv env("VELMORA_MANIFEST_URL", "file://" + file);
  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("unable to reach update server (file://"));

  // Nor through a redirect.
  RawReply moved;
  // A redirect to the same file is refused in the same way.
  moved.status = 302;
  moved.headers = {{"Location", "file://" + file}};
  RawHttpServer server(Always(moved));
  velmora::testing::ScopedEnv env2("VELMORA_MANIFEST_URL", server.URL("/m.json"));
  r = CheckForUpdates("0.2.1-beta");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("unable to reach update server ("));
}

// An empty document gives a no-update answer that is cached like any other success.
TEST_F(CheckTest, EmptyDocumentIsCachedAsNoUpdate) {
  RawHttpServer server(Always(Json("{}")));
  manifest::SetManifestURLsForTesting(server.URL("/manifest.json"), DeadURL());
  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE((*r)->has_update);
  EXPECT_EQ((*r)->latest_version, (*r)->current_version);
  EXPECT_EQ((*r)->release_url, ReleasesPageURL());
  EXPECT_EQ(GetCachedReleaseInfo(), *r);
}

TEST_F(CheckTest, UnparsableBodies) {
  RawReply reply;
  RawHttpServer server([&](const RawRequest&) { return reply; });
  manifest::SetManifestURLsForTesting(server.URL("/manifest.json"), DeadURL());
  // Three bodies that must each fail: text after a valid document, a truncated object, and a
  // numeric app version. Each error carries a cause after the prefix.
  for (std::string body : {ManifestJSON("0.3.0", "", "") + " trailing", std::string("{"),
                           std::string(R"({"app": {"version": 3}})")}) {
    reply = Json(body);
    Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().Text(), StartsWith("failed to parse manifest metadata: ")) << body;
    EXPECT_GT(r.error().Text().size(), std::string("failed to parse manifest metadata: ").size());
  }
  // Refused before anything is built from it.
  reply = Json(R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
               R"(,"app":{"version":"0.3.0"}})");
  Result<ReleaseInfoPtr> deep = CheckForUpdates("0.2.1-beta");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(),
            "failed to parse manifest metadata: JSON nested deeper than 64 levels");
  // None of these failures leaves a cached answer.
  EXPECT_EQ(GetCachedReleaseInfo(), nullptr);
}

TEST_F(CheckTest, TimeOutBeforeTheHeadAndDuringTheBody) {
  // 400 ms is far below the server's 20 s delay; the 8 s bound only shows the limit cut the wait
  // short.
  SetCheckTimeoutForTesting(std::chrono::milliseconds(400));
  RawReply reply;
  RawHttpServer server([&](const RawRequest&) { return reply; });
  // Both configured URLs are dead and the environment names the server, so no fallback can mask
  // the timeout.
  manifest::SetManifestURLsForTesting(DeadURL(), DeadURL());
  velmora::testing::ScopedEnv env("VELMORA_MANIFEST_URL", server.URL("/manifest.json"));

  // No head within the limit: no response at all.
  reply = Json(ManifestJSON("0.3.0", "", ""));
  reply.delay = std::chrono::milliseconds(20000);
  auto start = std::chrono::steady_clock::now();
  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("unable to reach update server (" + server.URL("/manifest.json") + "): "));
  EXPECT_LT(took, std::chrono::milliseconds(8000));

  // The body stops half-way and the connection hangs.
  reply = Json(ManifestJSON("0.3.0", "", ""));
  // The timeout covers the body as well: a body that stops partway fails as a read error, not as
  // an unreachable server.
  reply.stall_after = 10;
  start = std::chrono::steady_clock::now();
  r = CheckForUpdates("0.2.1-beta");
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("failed to read response body: "));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
}

// ---- a package already in the updates folder --------------------------------

TEST_F(CheckTest, ACompletePackageMakesTheProgressReady) {
  const std::string content = "package bytes";
  // The package file is named after the last segment of the package URL, and its digest matches
  // the manifest.
  const std::string sha = Sha256Of(content, data_);
  const std::string url = "https://h/releases/Velmora-0.3.0-linux.tar.gz";
  RawHttpServer server(Always(Json(ManifestJSON("0.3.0", url, sha))));
  manifest::SetManifestURLsForTesting(server.URL("/manifest.json"), DeadURL());
  ASSERT_TRUE(paths::EnsureDirectories());
  const std::string final_path = paths::UpdatesRoot() + "/Velmora-0.3.0-linux.tar.gz";
  WriteFile(final_path, content);

  // The check alone sets the progress to ready, with downloaded and total both equal to the file's
  // size and percent at 100.
  Result<ReleaseInfoPtr> r = CheckForUpdates("0.2.1-beta");
  ASSERT_TRUE(r) << r.error().Text();
  UpdateProgress p = GetCurrentProgress();
  EXPECT_EQ(p.phase, "ready");
  EXPECT_EQ(p.target_file, final_path);
  EXPECT_EQ(p.downloaded, static_cast<int64_t>(content.size()));
  EXPECT_EQ(p.total, static_cast<int64_t>(content.size()));
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.version, "0.3.0");

  // A file that no longer matches is deleted and the progress stays.
  ResetState();
  WriteFile(final_path, "tampered");
  ASSERT_TRUE(CheckForUpdates("0.2.1-beta"));
  EXPECT_EQ(GetCurrentProgress().phase, "idle");
  EXPECT_FALSE(std::filesystem::exists(final_path));
}

}  // namespace
}  // namespace velmora::updater
