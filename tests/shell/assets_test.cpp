/*
 * Tests the embedded frontend files: AssetTable lookup by path, AssetPathFromUrl mapping
 * app-scheme URLs to asset paths, MimeTypeFor by extension, and an index page in the build's own
 * table. A two-entry table built from byte arrays checks lookups apart from the real build.
 */
#include "shell/assets.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

const unsigned char kIndex[] = "<!doctype html>";
const unsigned char kScript[] = "export {}";
// sizeof counts each string literal's closing NUL, so one byte is subtracted: export {} is 9
// bytes.
const Asset kAssets[] = {
    {"/index.html", {kIndex, sizeof kIndex - 1}},
    {"/assets/index-1a2b.js", {kScript, sizeof kScript - 1}},
};

TEST(AssetsTest, FindsFilesByPathWithTheRootMeaningIndex) {
  AssetTable table(kAssets);
  // / and the empty path both map to /index.html; other paths must begin with a slash and match
  // exactly, and no .. step is resolved.
  ASSERT_NE(table.Find("/"), nullptr);
  EXPECT_EQ(table.Find("/")->path, "/index.html");
  EXPECT_EQ(table.Find("")->path, "/index.html");
  ASSERT_NE(table.Find("/assets/index-1a2b.js"), nullptr);
  EXPECT_EQ(table.Find("/assets/index-1a2b.js")->bytes.size(), 9u);
  EXPECT_EQ(table.Find("/assets/missing.js"), nullptr);
  EXPECT_EQ(table.Find("/../index.html"), nullptr);
  EXPECT_EQ(table.Find("assets/index-1a2b.js"), nullptr);
}

TEST(AssetsTest, PathsComeOnlyFromOurOrigin) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  // Only the host app with no port is accepted; the query and fragment are cut and percent escapes
  // decoded, while an incomplete escape, a non-hex escape or an escaped NUL refuses the URL.
  const Case cases[] = {
      {"velmora://app/", "/"},
      {"velmora://app", "/"},
      {"velmora://app/index.html", "/index.html"},
      {"velmora://app/assets/x.js?v=3#top", "/assets/x.js"},
      {"velmora://app/a%20b.css", "/a b.css"},
      {"velmora://app/a%2", std::nullopt},
      {"velmora://app/a%zz", std::nullopt},
      {"velmora://app/a%00b", std::nullopt},
      {"velmora://apple/index.html", std::nullopt},
      {"velmora://app:80/index.html", std::nullopt},
      {"velmora://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetPathFromUrl(c.url), c.want) << c.url;
  }
  EXPECT_TRUE(IsAppUrl("velmora://app/#x"));
  // The host is compared whole, so a longer host that begins with app is refused.
  EXPECT_FALSE(IsAppUrl("velmora://app.evil/"));
}

TEST(AssetsTest, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Extension matching ignores case, text types carry the utf-8 charset, and a dot in a folder
  // name does not count as an extension.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-1a2b.js", "text/javascript; charset=utf-8"},
      {"/a.MJS", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "text/css; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/favicon.ico", "image/x-icon"},
      {"/mod.wasm", "application/wasm"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MimeTypeFor(c.path), c.want) << c.path;
  }
}

TEST(AssetsTest, TheBuildEmbedsAnIndexPage) {
  const Asset* index = FrontendAssets().Find("/");
  ASSERT_NE(index, nullptr);
  // bytes holds unsigned chars, so it is copied into a string before searching.
  std::string text(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  EXPECT_NE(text.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace velmora::shell
