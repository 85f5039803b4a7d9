/*
 * Tests the manifest parser and its lookups through the public functions only. The cases cover
 * platform keys from uname, the rule for version texts that become folder names, and how Parse
 * treats nulls, unknown engine keys, deep nesting, wide objects and mismatched types. Each test
 * builds JSON text, calls Parse, then inspects the returned Manifest or the error text of its
 * Result. AvailableVersionsFor and LookupPlatformEntryFor are checked for which entries they pick
 * and how they word their failures. The last test reads the embedded copy from Default and checks
 * that it serves the platform the tests run on.
 */
#include "manifest/manifest.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// PlatformKey joins the system name and a translated machine name, so x86_64 becomes amd64, i686
// becomes 386 and armv7l becomes arm, while riscv64 passes through as it is.
TEST(Manifest, PlatformKeyFromUname) {
  const struct {
    const char* sysname;
    const char* machine;
    const char* key;
  } cases[] = {
      {"Linux", "x86_64", "linux-amd64"},    {"Linux", "aarch64", "linux-arm64"},
      {"Darwin", "arm64", "darwin-arm64"},   {"Darwin", "x86_64", "darwin-amd64"},
      {"Linux", "i686", "linux-386"},        {"Linux", "armv7l", "linux-arm"},
      {"Linux", "riscv64", "linux-riscv64"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlatformKey(c.sysname, c.machine), c.key) << c.machine;
  // The real uname result ties CurrentPlatform to the same mapping, so the check holds on whatever
  // machine runs it.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(CurrentPlatform(), PlatformKey(u.sysname, u.machine));
}

// Safe texts may become folder names, so slashes, backslashes, whitespace, control characters,
// shell characters, tilde and non-ASCII bytes are refused, as are the exact texts empty, one dot
// and two dots; three dots pass because they are not a path step.
TEST(Manifest, SafeVersionTexts) {
  const struct {
    const char* text;
    bool safe;
  } cases[] = {
      {"17.0", true},        {"11.4.12", true},  {"1.0.0+build.5", true},
      {"8.0.33-rc_1", true}, {"V2", true},       {"", false},
      {".", false},          {"..", false},      {"...", true},
      {"../17.0", false},    {"17.0/..", false}, {"a/b", false},
      {"a\\b", false},       {"17 0", false},    {"17.0\n", false},
      {"~1", false},         {"ü1", false},      {"$(x)", false},
      {"1;rm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeVersionText(c.text), c.safe) << c.text;
  // The length limit is inclusive: kMaxVersionLength characters pass, one more fails, and a text
  // of over a million characters is refused too.
  EXPECT_TRUE(IsSafeVersionText(std::string(kMaxVersionLength, '1')));
  EXPECT_FALSE(IsSafeVersionText(std::string(kMaxVersionLength + 1, '1')));
  EXPECT_FALSE(IsSafeVersionText(std::string(1 << 20, '1')));
}

// A null is read as if the member or item were absent: a null engine is not kept, null versions
// give an empty list, a null version item is dropped, and a null platform entry is left out.
TEST(Manifest, ParseNullEntriesCountAsAbsent) {
  auto m = Parse(R"({
    "version": 2, "updated_at": null, "app": null,
    "engines": {
      "redis": null,
      "postgresql": {"versions": null},
      "mysql": {"versions": [
        null,
        {"version": "8.4.2", "platforms": {
          "linux-amd64": null,
          "darwin-arm64": {"url": "https://h/a.zip", "sha256": null, "bin_subpath": "bin"}}},
        {"version": "8.0.33", "platforms": null}
      ]}
    }
  })");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->schema_version, 2);
  EXPECT_FALSE(m->app.has_value());
  EXPECT_EQ(m->engines.count("redis"), 0u);
  ASSERT_EQ(m->engines.count("postgresql"), 1u);
  EXPECT_THAT(m->engines.at("postgresql").versions, IsEmpty());
  const auto& versions = m->engines.at("mysql").versions;
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, "8.4.2");
  ASSERT_EQ(versions[0].platforms.size(), 1u);
  // The null sha256 reads as an empty string, and the unset last field stays empty as well.
  EXPECT_EQ(versions[0].platforms.at("darwin-arm64"),
            (PlatformEntry{"https://h/a.zip", "", "bin", ""}));
  EXPECT_THAT(versions[1].platforms, IsEmpty());
  // Only 8.4.2 has a darwin-arm64 entry, so 8.0.33, whose platforms were null, is not offered
  // here.
  EXPECT_THAT(m->AvailableVersionsFor("mysql", "darwin-arm64"), ElementsAre("8.4.2"));
  EXPECT_THAT(m->AvailableVersionsFor("redis", "darwin-arm64"), IsEmpty());
  // linux-amd64 was null, so the version is found but the platform is not, and the error names
  // both.
  auto entry = m->LookupPlatformEntryFor("mysql", "8.4.2", "linux-amd64");
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().Text(), R"(engine mysql v8.4.2: no entry for platform "linux-amd64")");
}

// Versions failing IsSafeVersionText are dropped while parsing and the rest keep their order, so a
// lookup by such a text reports the version as not found.
TEST(Manifest, ParseDropsVersionsThatCouldEscapeAFolder) {
  auto m = Parse(R"({"engines": {"redis": {"versions": [
    {"version": ""}, {"version": "../../../etc"}, {"version": "7.0.0"}, {"version": "."},
    {"version": ".."},
    {"version": "7/1"}, {"version": "6.2.1"}, {"version": "x y"}
  ]}}})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_THAT(m->AvailableVersionsFor("redis", "linux-amd64"), ElementsAre("7.0.0", "6.2.1"));
  auto e = m->LookupPlatformEntryFor("redis", "../../../etc", "linux-amd64");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), R"(engine redis: version "../../../etc" not found in manifest)");
}

// Engine keys name install folders: only the four known keys are read; the
// rest of the document still counts.
TEST(Manifest, ParseKeepsOnlyTheKnownEngineKeys) {
  // The keys include path escapes, a case variant, a trailing space, an unknown engine, the empty
  // key and two keys with an embedded NUL byte; only redis and mariadb may survive.
  nlohmann::json doc = {{"engines", nlohmann::json::object()}};
  const nlohmann::json entry = {{"versions", {{{"version", "1.0"}}}}};
  for (const std::string& key : std::vector<std::string>{
           "redis", "mariadb", "x/../../../tmp/esc", "../engines", "Redis", "redis ", "mongodb", "",
           std::string("mysql\0", 6), std::string("x/../../victim\0", 15)}) {
    doc["engines"][key] = entry;
  }
  // dump writes the NUL bytes as escapes, so Parse sees each whole key, and mysql followed by a
  // NUL does not count as mysql.
  auto m = Parse(doc.dump());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  std::vector<std::string> keys;
  for (const auto& [key, _] : m->engines) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("mariadb", "redis"));
}

// A document nested deeper than the limit is refused before it is built,
// wherever the depth hides: in a member no record reads, too.
TEST(Manifest, ParseRefusesDeepDocuments) {
  // The refusal must come while the text is scanned, before any value is built, for a member no
  // field reads as much as for one that is read.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {R"({"version":1,"extra":)" + deep + R"(,"engines":{}})",
                                  R"({"engines":{"redis":{"versions":)" + deep + "}}}",
                                  std::string(65, '[') + std::string(65, ']')}) {
    auto m = Parse(text);
    ASSERT_FALSE(m.has_value()) << text.substr(0, 40);
    EXPECT_EQ(m.error().Text(), "JSON nested deeper than 64 levels");
  }
  EXPECT_TRUE(Parse(R"({"extra":)" + std::string(63, '[') + std::string(63, ']') + "}"));
}

// `count` platform entries keyed "linux-p0000000", as members of an object or
// as the items of an array (key and entry side by side), the same size.
std::string PlatformEntries(std::size_t count, bool as_object) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += fmt::format(R"("linux-p{:07}"{}{{"url":"https://d/{}.tar.gz"}})", i,
                       as_object ? ':' : ',', i);
  }
  return out;
}

// A very wide object costs what its text costs, wherever it is: measured
// against a document of the same size whose bulk is an array no record reads,
// so that a loaded machine slows both alike.
TEST(Manifest, ParseReadsWideObjectsInTimeLinearInTheirSize) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kWide = 100000;
  // Writes the parse result through out and returns only the elapsed steady-clock time, so one
  // Result variable serves every call.
  auto timed = [](const std::string& text, Result<Manifest>* out) {
    const auto start = Clock::now();
    *out = Parse(text);
    return Clock::now() - start;
  };
  Result<Manifest> m = Manifest{};
  // The yardstick holds the same bulk in an unread array, so it measures plain scanning cost on
  // this machine at this moment.
  const auto yardstick =
      timed(R"({"version":1,"extra":[)" + PlatformEntries(kWide, false) + "]}", &m);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // The limit is ten times the yardstick but never under one second, e.g. a 40 ms yardstick gives
  // 1 s and a 300 ms one gives 3 s, so only a cost growing faster than the text's size should
  // cross it.
  const auto limit = std::max<Clock::duration>(std::chrono::seconds(1), 10 * yardstick);

  struct Case {
    const char* what;
    std::string text;
    std::size_t platforms;  // of redis 7.0.0, or of the app when no engine
  };
  // The same wide object sits where an engine version reads platforms, where the app reads them,
  // as engine keys that are all dropped, and under an unknown member; the third case expects 1
  // because only redis's single linux-amd64 entry is kept.
  const Case cases[] = {
      {"an engine version's platforms",
       R"({"engines":{"redis":{"versions":[{"version":"7.0.0","platforms":{)" +
           PlatformEntries(kWide, true) + "}}]}}}",
       kWide},
      {"the app's platforms",
       R"({"app":{"version":"1.0.0","platforms":{)" + PlatformEntries(kWide, true) + "}}}", kWide},
      {"engines no one knows",
       R"({"engines":{)" + PlatformEntries(kWide, true) +
           R"(,"redis":{"versions":[{"version":"7.0.0","platforms":{"linux-amd64":{}}}]}}})",
       1},
      {"an unknown member", R"({"extra":{)" + PlatformEntries(kWide, true) + "}}", 0},
  };
  for (const auto& c : cases) {
    // Up to three tries: one alone may be slowed by a busy machine.
    auto took = timed(c.text, &m);
    // Keeps the fastest of the tries and stops as soon as one comes in under the limit.
    for (int i = 1; i < 3 && took >= limit; ++i) took = std::min(took, timed(c.text, &m));
    ASSERT_TRUE(m.has_value()) << c.what << ": " << m.error().Text();
    std::size_t platforms = 0;
    // The count comes from redis's first version when redis is present, else from the app, else
    // stays zero as in the unknown-member case.
    if (auto redis = m->engines.find("redis"); redis != m->engines.end()) {
      platforms = redis->second.versions.at(0).platforms.size();
    } else if (m->app) {
      platforms = m->app->platforms.size();
    }
    EXPECT_EQ(platforms, c.platforms) << c.what;
    EXPECT_LT(took, limit)
        << c.what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms, the same size without an object "
        << std::chrono::duration_cast<std::chrono::milliseconds>(yardstick).count() << " ms";
  }
}

// Every app field is kept, the null darwin-arm64 platform is dropped, the unknown extra member is
// skipped, and the text after the closing brace is not read.
TEST(Manifest, ParseKeepsTheFullDocument) {
  auto m = Parse(R"({"version": 1, "updated_at": "2026-10-23T00:00:00Z", "extra": [1, 2],
    "app": {"version": "1.2.0", "name": "N", "mandatory": true, "min_version": "1.0.0",
            "url": "https://w/", "notes": "n", "published_at": "2026-10-24T00:00:00Z",
            "platforms": {"linux-amd64": {"url": "https://p/x.deb", "sha256": "ab"},
                          "darwin-arm64": null}},
    "engines": {}} trailing text is not read)");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->schema_version, 1);
  EXPECT_EQ(m->updated_at, "2026-10-23T00:00:00Z");
  ASSERT_TRUE(m->app.has_value());
  EXPECT_EQ(m->app->version, "1.2.0");
  EXPECT_TRUE(m->app->mandatory);
  EXPECT_EQ(m->app->min_version, "1.0.0");
  EXPECT_EQ(m->app->published_at, "2026-10-24T00:00:00Z");
  ASSERT_EQ(m->app->platforms.size(), 1u);
  EXPECT_EQ(m->app->platforms.at("linux-amd64"), (AppPlatformEntry{"https://p/x.deb", "ab"}));
  EXPECT_THAT(m->engines, IsEmpty());
}

TEST(Manifest, ParseRejectsMismatchedTypes) {
  // Each case is not JSON, has a JSON kind other than the one its field needs, or holds a version
  // that is a fraction or beyond int64; any one of these fails the whole parse instead of being
  // skipped.
  const char* cases[] = {
      "",
      "not json",
      "[1]",
      R"({"version": "1"})",
      R"({"version": 1.5})",
      R"({"version": 18446744073709551615})",
      R"({"engines": []})",
      R"({"engines": {"redis": []}})",
      R"({"engines": {"redis": {"versions": {}}}})",
      R"({"engines": {"redis": {"versions": [7]}}})",
      R"({"engines": {"redis": {"versions": [{"version": 7}]}}})",
      R"({"engines": {"redis": {"versions": [{"platforms": {"x": "u"}}]}}})",
      R"({"app": {"mandatory": "yes"}})",
      R"({"app": []})",
      R"({"engines": {"redis": {"versions": [{"platforms": {"x": {"url": 1}}}]}}})",
  };
  for (const char* text : cases) {
    auto m = Parse(text);
    EXPECT_FALSE(m.has_value()) << text;
  }
  auto m = Parse(R"({"version": "1"})");
  ASSERT_FALSE(m.has_value());
  // Error texts give the JSON kind, the dotted path with array index and the wanted type; numbers
  // also show their value, as 7 does below.
  EXPECT_EQ(m.error().Text(), "json: cannot unmarshal string into manifest.version of type int64");
  EXPECT_EQ(
      Parse(R"({"engines": {"redis": {"versions": [{"version": 7}]}}})").error().Text(),
      "json: cannot unmarshal number 7 into manifest.engines.redis.versions[0].version of type "
      "string");
  // A literal null and an empty object both parse successfully.
  EXPECT_TRUE(Parse("null").has_value());
  EXPECT_TRUE(Parse("{}").has_value());
}

TEST(Manifest, LookupRulesOnAGivenPlatform) {
  auto m = Parse(R"({"engines": {
    "postgresql": {"versions": [
      {"version": "17.0", "platforms": {"windows-amd64": {"url": "w64"}, "linux-amd64": {"url": "l"}}},
      {"version": "16.4", "platforms": {"windows-arm64": {"url": "warm"}, "windows-amd64": {"url": "w"}}},
      {"version": "17.0", "platforms": {"linux-amd64": {"url": "second"}}}
    ]},
    "redis": {"versions": [
      {"version": "7.0.0", "platforms": {"darwin-arm64": {"url": "d"}}},
      {"version": "6.2.1", "platforms": {}}
    ]}
  }})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // Duplicates are listed; the lookup takes the first.
  EXPECT_THAT(m->AvailableVersionsFor("postgresql", "linux-amd64"), ElementsAre("17.0", "17.0"));
  EXPECT_EQ(m->LookupPlatformEntryFor("postgresql", "17.0", "linux-amd64")->url, "l");
  // windows-arm64 falls back to windows-amd64 and prefers its own entry.
  EXPECT_THAT(m->AvailableVersionsFor("postgresql", "windows-arm64"), ElementsAre("17.0", "16.4"));
  // 17.0 has no windows-arm64 entry, so its windows-amd64 url w64 comes back.
  EXPECT_EQ(m->LookupPlatformEntryFor("postgresql", "17.0", "windows-arm64")->url, "w64");
  EXPECT_EQ(m->LookupPlatformEntryFor("postgresql", "16.4", "windows-arm64")->url, "warm");
  // No postgresql version has darwin-amd64, so the list is every version in manifest order, the
  // duplicate 17.0 included.
  EXPECT_THAT(m->AvailableVersionsFor("postgresql", "darwin-amd64"),
              ElementsAre("17.0", "16.4", "17.0"));
  // No version for this platform: every version is offered, none can be looked up.
  EXPECT_THAT(m->AvailableVersionsFor("redis", "linux-arm64"), ElementsAre("7.0.0", "6.2.1"));
  EXPECT_THAT(m->AvailableVersionsFor("redis", "darwin-arm64"), ElementsAre("7.0.0"));

  // Versions match only in full, so a prefix, a v prefix or latest is not found; an unknown engine
  // name is quoted with its quote escaped, while a known one is written bare. 6.2.1 on
  // windows-arm64 fails because its empty platforms leave no windows-amd64 entry to fall back to.
  const struct {
    const char* engine;
    const char* version;
    const char* platform;
    const char* error;
  } failures[] = {
      {"mongodb", "1.0", "linux-amd64", R"(engine "mongodb" not found in manifest)"},
      {"redis", "7.0", "darwin-arm64", R"(engine redis: version "7.0" not found in manifest)"},
      {"redis", "v7.0.0", "darwin-arm64",
       R"(engine redis: version "v7.0.0" not found in manifest)"},
      {"redis", "latest", "darwin-arm64",
       R"(engine redis: version "latest" not found in manifest)"},
      {"redis", "7.0.0", "linux-arm64",
       R"(engine redis v7.0.0: no entry for platform "linux-arm64")"},
      {"redis", "6.2.1", "windows-arm64",
       R"(engine redis v6.2.1: no entry for platform "windows-arm64")"},
      {"red\"is", "1", "x", R"(engine "red\"is" not found in manifest)"},
  };
  for (const auto& f : failures) {
    auto e = m->LookupPlatformEntryFor(f.engine, f.version, f.platform);
    ASSERT_FALSE(e.has_value()) << f.error;
    EXPECT_EQ(e.error().Text(), f.error);
  }
  // An unknown engine and a default-constructed Manifest both give empty lists, not errors.
  EXPECT_THAT(m->AvailableVersionsFor("mongodb", "linux-amd64"), IsEmpty());
  EXPECT_THAT(Manifest{}.AvailableVersions("redis"), IsEmpty());
}

TEST(Manifest, EmbeddedCopyServesThisPlatform) {
  // Default parses the embedded document; the loop below checks that every listed version resolves
  // on this machine's platform.
  Manifest m = Default();
  EXPECT_EQ(m.schema_version, 1);
  EXPECT_EQ(m.updated_at, "2026-10-23T00:00:00Z");
  ASSERT_TRUE(m.app.has_value());
  EXPECT_EQ(m.app->version, "0.2.1-beta");
  EXPECT_EQ(m.app->name, "Velmora 0.2.1-beta");
  EXPECT_TRUE(m.app->mandatory);
  EXPECT_EQ(m.app->min_version, "0.2.1-beta");
  EXPECT_EQ(m.app->notes, "General improvements and bug fixes.");
  EXPECT_EQ(m.app->published_at, "2026-10-24T00:00:00Z");
  EXPECT_EQ(m.app->platforms.size(), 3u);

  const std::string platform = CurrentPlatform();
  const struct {
    const char* engine;
    Strings versions;
    const char* bin;
    const char* lib;
  } engines[] = {
      {"postgresql", {"17.0", "16.4", "15.1"}, "bin", "lib"},
      {"redis", {"7.0.0", "6.2.1"}, "bin", ""},
      {"mysql", {"8.4.2", "8.0.33"}, "bin", "lib"},
      {"mariadb", {"11.4.12", "10.11.6"}, "bin", "lib"},
  };
  EXPECT_EQ(m.engines.size(), 4u);
  for (const auto& e : engines) {
    EXPECT_EQ(m.AvailableVersions(e.engine), e.versions) << e.engine;
    for (const auto& v : e.versions) {
      // The two-argument lookup is checked against CurrentPlatform's key in the url, so it
      // resolves for the machine running the test.
      auto entry = m.LookupPlatformEntry(e.engine, v);
      ASSERT_TRUE(entry.has_value()) << e.engine << " " << v << ": " << entry.error().Text();
      EXPECT_THAT(entry->url, StartsWith("https://"));
      EXPECT_THAT(entry->url, ::testing::EndsWith("/binaries/" + std::string(e.engine) + "/" + v +
                                                  "/" + platform + ".zip"));
      EXPECT_EQ(entry->bin_subpath, e.bin) << e.engine;
      EXPECT_EQ(entry->lib_subpath, e.lib) << e.engine;
    }
  }
  // 11.4 is a prefix of 11.4.12 yet is not found: a lookup needs the whole version text.
  auto prefix = m.LookupPlatformEntry("mariadb", "11.4");
  ASSERT_FALSE(prefix.has_value());
  EXPECT_EQ(prefix.error().Text(), R"(engine mariadb: version "11.4" not found in manifest)");
  EXPECT_THAT(m.AvailableVersions("mongodb"), IsEmpty());
  // The Part's darwin and windows keys are there too.
  EXPECT_EQ(m.LookupPlatformEntryFor("mariadb", "11.4.12", "darwin-arm64")->url,
            "https://releases.velmora.dev/binaries/mariadb/11.4.12/darwin-arm64.zip");
  // bin_subpath differs between platform entries: redis gives bin above and an empty one for
  // windows-arm64.
  EXPECT_EQ(m.LookupPlatformEntryFor("redis", "7.0.0", "windows-arm64")->bin_subpath, "");
  // Every call parses anew and yields an equal value.
  EXPECT_EQ(Default(), m);
}

}  // namespace
}  // namespace velmora::manifest
