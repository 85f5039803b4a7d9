/*
 * Exercises the downloader's path and HTTP helpers and the lifting of a lone wrapper folder after
 * extraction. The plain tests check sanitizePath, RelativePath, CheckRedirect and
 * ContentRangeStart by input and expected output. NormalizeTest builds a tree under a temporary
 * engine folder with Make, runs normalizeExtractedDir on it, and compares the sorted top-level
 * names from Top.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/internal.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace velmora::downloader {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFile;

TEST(SanitizePath, CleansNamesIntoTheTargetAndSkipsWhatCannotStay) {
  struct Case {
    std::string name, want;
  };
  // Every name is placed under /t/x. Leading slashes, empty parts, dot parts and .. parts are
  // dropped, so a/../../b climbs no higher than the root and ends as /t/x/b. A first part that
  // begins with .. but is longer, as in ..data, yields the empty string. A .. inside a later part,
  // or at the end of a part, is kept.
  const std::vector<Case> cases = {
      {"bin/postgres", "/t/x/bin/postgres"},
      {"./bin//postgres", "/t/x/bin/postgres"},
      {"../../etc/x", "/t/x/etc/x"},
      {"/etc/passwd", "/t/x/etc/passwd"},
      {"a/../../b", "/t/x/b"},
      {"", "/t/x"},
      {".", "/t/x"},
      {"/", "/t/x"},
      {"..", "/t/x"},
      {"..data", ""},
      {"..data/file", ""},
      {"data../file", "/t/x/data../file"},
      {"a/..b", "/t/x/a/..b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizePath("/t/x", c.name), c.want) << c.name;
  }
}

TEST(RelativePath, WorksLexically) {
  EXPECT_EQ(*RelativePath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*RelativePath("/a/b", "/a/b"), ".");
  EXPECT_EQ(*RelativePath("/a/b", "/a/c"), "../c");
  // The trailing slash, the dot part and c/.. are resolved before comparing, so the target reduces
  // to /a/b/d and the answer is d.
  EXPECT_EQ(*RelativePath("/a/b/", "/a/b/./c/../d"), "d");
  EXPECT_EQ(*RelativePath("a", "a/b"), "b");
  EXPECT_FALSE(RelativePath("/a", "b"));
  EXPECT_FALSE(RelativePath("a", "/b"));
}

TEST(CheckRedirect, NeverLeavesHttpsForHttpNorHttpForOtherSchemes) {
  EXPECT_TRUE(CheckRedirect("http://a/x", "http://b/y"));
  EXPECT_TRUE(CheckRedirect("http://a/x", "https://b/y"));
  // Schemes are matched without regard to case, here and in the HTTPS to Http refusal below.
  EXPECT_TRUE(CheckRedirect("https://a/x", "HTTPS://b/y"));
  auto down = CheckRedirect("https://a/x", "http://b/y");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "redirect from https to plain http refused: http://b/y");
  EXPECT_FALSE(CheckRedirect("HTTPS://a/x", "Http://b/y"));
  auto other = CheckRedirect("http://a/x", "ftp://b/y");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "redirect to ftp://b/y refused: only http and https are used");
  EXPECT_FALSE(CheckRedirect("http://a/x", "file:///etc/passwd"));
}

TEST(ContentRangeStart, ReadsTheFirstBytePosition) {
  EXPECT_EQ(ContentRangeStart("bytes 100-199/200"), 100);
  EXPECT_EQ(ContentRangeStart("bytes 0-9/*"), 0);
  EXPECT_EQ(ContentRangeStart(" bytes 5-9/10 "), 5);
  EXPECT_EQ(ContentRangeStart("bytes */200"), -1);
  EXPECT_EQ(ContentRangeStart(""), -1);
  EXPECT_EQ(ContentRangeStart("items 1-2/3"), -1);
}

class NormalizeTest : public ::testing::Test {
 protected:
  void Make(const std::vector<std::string>& dirs, const std::vector<std::string>& files) {
    for (const auto& d : dirs) fs::create_directories(root_ / d);
    // Directories are made first so each file's parent exists; each file holds its own relative
    // name as content.
    for (const auto& f : files) WriteFile((root_ / f).string(), f);
  }
  std::vector<std::string> Top() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
    // Sorted because directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }
  testing::TempDir tmp_;
  // Declared after tmp_ so the temporary folder exists when this initializer reads its path; the
  // engine folder itself appears only once Make creates something in it.
  fs::path root_ = tmp_.path() / "engine";
};

TEST_F(NormalizeTest, LiftsASingleWrapperAndLeavesOthersInPlace) {
  Make({"pg-16/bin", "pg-16/lib", "__MACOSX/x"},
       {"pg-16/bin/postgres", "pg-16/.hidden", ".DS_Store", "README"});
  ASSERT_TRUE(normalizeExtractedDir(root_.string()));
  // pg-16 is lifted despite the top-level files and the __MACOSX folder. Its hidden file moves
  // too, the emptied wrapper is gone, and __MACOSX stays.
  EXPECT_THAT(Top(),
              ::testing::ElementsAre(".DS_Store", ".hidden", "README", "__MACOSX", "bin", "lib"));
  EXPECT_TRUE(fs::exists(root_ / "bin/postgres"));
}

TEST_F(NormalizeTest, LeavesTwoFoldersOrATopBinAlone) {
  Make({"a/bin", "b"}, {});
  ASSERT_TRUE(normalizeExtractedDir(root_.string()));
  EXPECT_THAT(Top(), ::testing::ElementsAre("a", "b"));

  fs::remove_all(root_);
  Make({"bin", "pg/lib"}, {});
  ASSERT_TRUE(normalizeExtractedDir(root_.string()));
  EXPECT_THAT(Top(), ::testing::ElementsAre("bin", "pg"));
}

TEST_F(NormalizeTest, ALinkNamedBinCountsOnlyWhenItsTargetExists) {
  Make({"pg/lib/postgresql/15/bin"}, {});
  // The link text is relative to root_, where the link sits.
  fs::create_directory_symlink("pg/lib/postgresql/15/bin", root_ / "bin");  // resolves: counts
  ASSERT_TRUE(normalizeExtractedDir(root_.string()));
  EXPECT_THAT(Top(), ::testing::ElementsAre("bin", "pg"));

  fs::remove_all(root_);
  Make({"pg/lib"}, {});
  fs::create_directory_symlink("missing", root_ / "bin");  // dangling: not a bin
  ASSERT_TRUE(normalizeExtractedDir(root_.string()));
  EXPECT_TRUE(fs::is_directory(root_ / "lib"));
  EXPECT_FALSE(fs::exists(root_ / "pg"));
}

TEST_F(NormalizeTest, KeepsWhatCannotMoveUpInsideTheWrapper) {
  Make({"w/w/inner", "w/bin"}, {});
  // The inner w cannot move up to root_/w while the wrapper still holds that name, so bin is
  // lifted and w/w/inner stays where it was.
  ASSERT_TRUE(normalizeExtractedDir(root_.string()));
  EXPECT_TRUE(fs::is_directory(root_ / "bin"));
  EXPECT_TRUE(fs::is_directory(root_ / "w/w/inner"));
}

TEST_F(NormalizeTest, FailsOnlyWhenTheFolderCannotBeListed) {
  auto st = normalizeExtractedDir((tmp_.path() / "missing").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SysErrno(), ENOENT);
}

}  // namespace
}  // namespace velmora::downloader
