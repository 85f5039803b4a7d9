/*
 * Tests manifest fetching against a local HTTP server at three levels: FetchFromURL for a single
 * exchange, Fetch for the default URL and then the fallback, and Load and EngineVersions, which
 * fall back to the embedded Default(). Each test's server has its own address, so the fixture
 * points the built-in URLs at it before every test and unsets the environment override. Error
 * texts are checked either whole or as a prefix followed by an underlying cause. The schema
 * numbers 7 and 8 show which document answered.
 */
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "manifest/manifest.h"
#include "support/free_port.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "version/version.h"

namespace velmora::manifest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::HttpServer;
using velmora::testing::ScopedEnv;

// Schema 7 with a single redis version, 9.9.9, so a test can tell this document from the embedded
// copy; the last tests check that Default() does not list that version.
constexpr const char* kRemote = R"({"version": 7, "engines": {"redis": {"versions": [
  {"version": "9.9.9", "platforms": {"linux-amd64": {"url": "http://127.0.0.1:1/r.zip"}}}]}}})";
// Schema 8 with a non-empty engines map, so a result of 8 proves the fallback URL answered.
constexpr const char* kFallback = R"({"version": 8, "engines": {"mysql": {"versions": []}}})";

// Points the built-in URLs at a local server; puts everything back
// afterwards. Only the time-out test shortens the time-out: on a busy machine
// an ordinary exchange can take longer than a short limit.
class FetchTest : public ::testing::Test {
 protected:
  // The server's port is known only once it is running, so the URLs are set here for each test
  // rather than once.
  void SetUp() override {
    SetManifestURLsForTesting(server_.URL("/default/manifest.json"),
                              server_.URL("/fallback/manifest.json"));
  }
  void TearDown() override {
    SetManifestURLsForTesting("", "");
    // Reset after every test so the 300 ms limit set by the time-out test cannot make ordinary
    // exchanges in later tests fail.
    SetFetchTimeoutForTesting(std::chrono::milliseconds(0));
  }
  std::size_t Hits(const char* path) const { return server_.Requests(path).size(); }

  HttpServer server_;
  // Unsets VELMORA_MANIFEST_URL for the whole test: EnvironmentURLRules shows that a set value
  // replaces the default URL, which would bypass the local server.
  ScopedEnv env_{"VELMORA_MANIFEST_URL", std::nullopt};
};

// Each of the three identifying headers must be sent exactly once, with values taken from the
// version module.
TEST_F(FetchTest, SendsTheDistributionHeadersOnce) {
  server_.Serve("/m.json", {.body = kRemote});
  auto m = FetchFromURL(server_.URL("/m.json"));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->schema_version, 7);
  auto requests = server_.Requests("/m.json");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.Header("User-Agent"), version::UserAgent());
  EXPECT_THAT(r.Header("User-Agent"), StartsWith("VelMora/"));
  EXPECT_EQ(r.Header("X-VelMora-Client"), "desktop-app");
  EXPECT_EQ(r.Header("Origin"), version::WebOrigin());
  for (const char* h : {"User-Agent", "X-VelMora-Client", "Origin"}) {
    EXPECT_EQ(r.HeaderCount(h), 1u) << h;
  }
  // No Accept header is sent at all, not even a default one.
  EXPECT_EQ(r.HeaderCount("Accept"), 0u);
}

TEST_F(FetchTest, OneExchangeErrors) {
  server_.Serve("/404", {.status = 404, .body = "missing"});
  server_.Serve("/503", {.status = 503, .body = kRemote});
  server_.Serve("/garbage", {.body = "<html>not json</html>"});
  server_.Serve("/empty", {.body = ""});
  server_.Serve("/wrong-type", {.body = R"({"version": "one"})"});
  // 100000 nested brackets exceed the parser's 64-level limit; the text must match exactly, so the
  // fetch reports depth rather than running out of stack.
  server_.Serve("/deep", {.body = R"({"version":1,"x":)" + std::string(100000, '[') +
                                  std::string(100000, ']') + R"(,"engines":{}})"});
  // An HTTP redirect to an ftp URL fails as a request error; it does not fail as a status or parse
  // error.
  server_.Serve("/ftp-redirect", {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  // Nothing is served on this port, so the connection fails and gives a "request failed" text with
  // a cause appended.
  const int closed_port = velmora::testing::FreePort();
  const struct {
    std::string url;
    std::string prefix;  // the whole text when exact
    bool exact;
  } cases[] = {
      {server_.URL("/404"), "unexpected status 404", true},
      {server_.URL("/503"), "unexpected status 503", true},
      {server_.URL("/garbage"), "parse: ", false},
      {server_.URL("/empty"), "parse: ", false},
      {server_.URL("/wrong-type"),
       "parse: json: cannot unmarshal string into manifest.version of type int64", true},
      {server_.URL("/deep"), "parse: JSON nested deeper than 64 levels", true},
      {server_.URL("/ftp-redirect"), "request failed: ", false},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/m.json",
       "request failed: Get \"http://127.0.0.1:" + std::to_string(closed_port) + "/m.json\": ",
       false},
      {"ftp://127.0.0.1/manifest.json",
       R"(request failed: Get "ftp://127.0.0.1/manifest.json": unsupported protocol scheme "ftp")",
       true},
      {"file:///etc/passwd",
       R"(request failed: Get "file:///etc/passwd": unsupported protocol scheme "file")", true},
      {"http://[::1/manifest.json", "failed to create request: ", false},
      {"", "failed to create request: ", false},
  };
  // Cases with exact text compare the whole message; cases with a prefix check only the start,
  // because the cause depends on the system.
  for (const auto& c : cases) {
    auto m = FetchFromURL(c.url);
    ASSERT_FALSE(m.has_value()) << c.url;
    if (c.exact) {
      EXPECT_EQ(m.error().Text(), c.prefix) << c.url;
    } else {
      EXPECT_THAT(m.error().Text(), StartsWith(c.prefix)) << c.url;
      // Being strictly longer than the prefix proves a cause was appended after it.
      EXPECT_GT(m.error().Text().size(), c.prefix.size()) << c.url;
    }
  }
  // A non-200 body is never decoded, so the redirect to ftp never reached it.
  EXPECT_EQ(server_.Requests("/ftp-redirect").size(), 1u);
}

// Redirects between HTTP URLs are followed, and the target is asked exactly once.
TEST_F(FetchTest, FollowsHttpRedirects) {
  server_.Serve("/old", {.status = 301, .headers = {{"Location", server_.URL("/new")}}});
  server_.Serve("/new", {.body = kRemote});
  auto m = FetchFromURL(server_.URL("/old"));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->schema_version, 7);
  EXPECT_EQ(server_.Requests("/new").size(), 1u);
}

TEST_F(FetchTest, TimeOutCoversHeadersAndBody) {
  // Only this test shortens the limit, so both slow paths below run far past it.
  SetFetchTimeoutForTesting(std::chrono::milliseconds(300));
  // The headers arrive only after 5 s, so a limit that covered just the connection would still
  // wait them out.
  server_.Serve("/slow-headers", {.body = kRemote, .delay = std::chrono::seconds(5)});
  // About two hundred bytes sent in 16-byte chunks 100 ms apart takes over a second, so a limit
  // that stopped after the headers would let the body finish.
  std::string body = std::string(kRemote) + std::string(64, ' ');
  server_.Serve("/slow-body",
                {.body = body, .chunk_size = 16, .chunk_delay = std::chrono::milliseconds(100)});
  for (const char* path : {"/slow-headers", "/slow-body"}) {
    const auto start = std::chrono::steady_clock::now();
    auto m = FetchFromURL(server_.URL(path));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(m.has_value()) << path;
    EXPECT_THAT(m.error().Text(), StartsWith("request failed: Get ")) << path;
    EXPECT_THAT(m.error().Text(), HasSubstr("timed out")) << path;
    // Two seconds is well under either server's delay, so passing means the fetch stopped near its
    // own 300 ms limit.
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << path;
  }
}

// A 404 from the default makes Fetch ask the fallback once and return the fallback's schema 8.
TEST_F(FetchTest, FallbackFollowsTheDefaultURLOnly) {
  server_.Serve("/default/manifest.json", {.status = 404});
  server_.Serve("/fallback/manifest.json", {.body = kFallback});
  auto m = Fetch();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->schema_version, 8);
  EXPECT_EQ(Hits("/default/manifest.json"), 1u);
  EXPECT_EQ(Hits("/fallback/manifest.json"), 1u);
  // The fallback's headers are the same three.
  EXPECT_EQ(server_.Requests("/fallback/manifest.json")[0].Header("X-VelMora-Client"),
            "desktop-app");
}

// When both fail, the default's status error is reported with a "manifest fetch: " prefix and the
// fallback's parse error is dropped.
TEST_F(FetchTest, BothFailingReportsTheFirstError) {
  server_.Serve("/default/manifest.json", {.status = 503});
  server_.Serve("/fallback/manifest.json", {.body = "not json"});
  auto m = Fetch();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "manifest fetch: unexpected status 503");
  EXPECT_EQ(Hits("/fallback/manifest.json"), 1u);
  // Load falls back to the embedded copy.
  EXPECT_EQ(Load(), Default());
}

// "{}" parses as a success with schema 0 and no engines; only a failure sends Fetch to the
// fallback.
TEST_F(FetchTest, EmptyDocumentIsASuccessAndSkipsTheFallback) {
  server_.Serve("/default/manifest.json", {.body = "{}"});
  server_.Serve("/fallback/manifest.json", {.body = kFallback});
  auto m = Fetch();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_TRUE(m->engines.empty());
  EXPECT_EQ(m->schema_version, 0);
  EXPECT_EQ(Hits("/fallback/manifest.json"), 0u);
  // With no engines, Load hands out the embedded copy.
  EXPECT_EQ(Load(), Default());
  // Load asked the default URL again but still did not ask the fallback: an empty remote document
  // goes straight to the embedded copy.
  EXPECT_EQ(Hits("/fallback/manifest.json"), 0u);
}

// An empty fallback document counts as success here too, even though the default failed.
TEST_F(FetchTest, FallbackMayItselfBeEmpty) {
  server_.Serve("/default/manifest.json", {.status = 500});
  server_.Serve("/fallback/manifest.json", {.body = "{}"});
  auto m = Fetch();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_TRUE(m->engines.empty());
}

// An empty value counts as unset, and a value equal to the default behaves like the default. Any
// other value replaces the default URL, the fallback is never asked, and that URL's failure is
// what gets reported.
TEST_F(FetchTest, EnvironmentURLRules) {
  server_.Serve("/default/manifest.json", {.status = 404});
  server_.Serve("/fallback/manifest.json", {.body = kFallback});
  server_.Serve("/own/manifest.json", {.status = 404});
  server_.Serve("/good/manifest.json", {.body = kRemote});
  const int closed_port = velmora::testing::FreePort();
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port) + "/m.json";
  const struct {
    const char* name;
    std::optional<std::string> env;
    std::string url;
    bool fallback_asked;
    std::string outcome;  // error text prefix, or "schema N"
  } cases[] = {
      {"unset", std::nullopt, server_.URL("/default/manifest.json"), true, "schema 8"},
      {"empty is unset", "", server_.URL("/default/manifest.json"), true, "schema 8"},
      {"same as default", server_.URL("/default/manifest.json"),
       server_.URL("/default/manifest.json"), true, "schema 8"},
      {"own URL failing", server_.URL("/own/manifest.json"), server_.URL("/own/manifest.json"),
       false, "manifest fetch: unexpected status 404"},
      {"own URL unreachable", unreachable, unreachable, false,
       "manifest fetch: request failed: Get \"" + unreachable + "\": "},
      {"own URL working", server_.URL("/good/manifest.json"), server_.URL("/good/manifest.json"),
       false, "schema 7"},
  };
  for (const auto& c : cases) {
    // The variable is set or unset for this iteration only; the fallback count is taken as a
    // difference because hits build up across iterations.
    ScopedEnv env("VELMORA_MANIFEST_URL", c.env);
    EXPECT_EQ(GetManifestURL(), c.url) << c.name;
    const std::size_t before = Hits("/fallback/manifest.json");
    auto m = Fetch();
    EXPECT_EQ(Hits("/fallback/manifest.json") - before, c.fallback_asked ? 1u : 0u) << c.name;
    if (c.outcome.starts_with("schema ")) {
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().Text();
      EXPECT_EQ("schema " + std::to_string(m->schema_version), c.outcome) << c.name;
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_THAT(m.error().Text(), StartsWith(c.outcome)) << c.name;
    }
  }
}

// A gzip body of a few hundred kilobytes that inflates to 256 MiB: a valid
// document followed by blanks, so only the limit can refuse it. The fetch
// stops at 8 MiB of inflated text and the embedded copy stays in use.
TEST_F(FetchTest, AnInflatingBodyStopsAtTheLimit) {
  // Builds a gzip stream piece by piece through the sink, so the 256 MiB of inflated text is never
  // held in memory.
  httplib::detail::gzip_compressor gzip;
  std::string bomb;
  auto sink = [&bomb](const char* data, size_t n) {
    bomb.append(data, n);
    return true;
  };
  ASSERT_TRUE(gzip.compress(kRemote, std::strlen(kRemote), false, sink));
  const std::string blanks(size_t{1} << 20, ' ');
  for (int i = 0; i < 256; ++i) {
    // The final flag is passed only on the last of the 256 one-MiB pieces, which closes the
    // stream: 256 MiB inflated in total.
    ASSERT_TRUE(gzip.compress(blanks.data(), blanks.size(), i == 255, sink));
  }
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  // The Content-Encoding header makes the client inflate the body, so the 8 MiB limit has to apply
  // to the inflated text, not to the bytes received.
  server_.Serve("/default/manifest.json", {.body = bomb,
                                           .content_type = "application/octet-stream",
                                           .headers = {{"Content-Encoding", "gzip"}}});

  auto m = FetchFromURL(server_.URL("/default/manifest.json"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "manifest larger than 8 MiB");
  auto fetched = Fetch();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().Text(), "manifest fetch: manifest larger than 8 MiB");
  // After the failure, Load uses the embedded copy; the next line shows this comparison could not
  // pass by accident with the remote's 9.9.9.
  EXPECT_EQ(Load().AvailableVersions("redis"), Default().AvailableVersions("redis"));
  EXPECT_NE(Default().AvailableVersions("redis"), std::vector<std::string>{"9.9.9"});
}

// A remote document that has engines is used as it stands: postgresql, which it does not list,
// gives an empty list instead of falling back to Default's versions.
TEST_F(FetchTest, LoadAndEngineVersionsPreferARemoteDocumentWithEngines) {
  server_.Serve("/default/manifest.json", {.body = kRemote});
  Manifest m = Load();
  EXPECT_EQ(m.schema_version, 7);
  EXPECT_EQ(EngineVersions("redis"), std::vector<std::string>{"9.9.9"});
  EXPECT_TRUE(EngineVersions("postgresql").empty());
  EXPECT_EQ(Hits("/default/manifest.json"), 3u);  // nothing is cached

  // With both URLs failing, EngineVersions falls back to the embedded copy's versions.
  server_.Serve("/default/manifest.json", {.status = 404});
  server_.Serve("/fallback/manifest.json", {.status = 404});
  EXPECT_EQ(EngineVersions("postgresql"), Default().AvailableVersions("postgresql"));
}

}  // namespace
}  // namespace velmora::manifest
