/*
 * Tests the text helpers used to write engine configuration files. They cover replacing a file
 * whole, refusing values that would spill past one line, and quoting values for two configuration
 * syntaxes. The expected strings fix each quoting rule exactly.
 */
#include "engines/config_text.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::engines {
namespace {

// A server reading its configuration while it is rewritten sees the old file
// or the new one, whole: the old file stays intact for whoever has it open,
// and no temporary file is left beside it.
TEST(WriteConfigText, ReplacesTheFileWhole) {
  velmora::testing::TempDir tmp;
  const std::string path = tmp.Sub("conf") + "/redis.conf";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(WriteConfigText(path, "port 6379\n"));
  // The reader opens the first version before the rewrite and must still read the old text
  // afterwards, which holds only if the file is replaced rather than truncated and rewritten in
  // place.
  std::ifstream reader(path);
  ASSERT_TRUE(WriteConfigText(path, "port 6380\nbind 127.0.0.1\n"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "port 6379\n");
  std::ifstream fresh(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fresh), {}), "port 6380\nbind 127.0.0.1\n");
  // The written file ends up with mode 0644.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // Counting the folder's entries catches any temporary file left beside the configuration.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(CheckSingleLine, RefusesLineBreaksAndNul) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Tabs, quotes, hashes and the empty string pass; a CR, LF or NUL anywhere, even at the very
  // end, is refused.
  const Case cases[] = {
      {"plain name", true},
      {"quote ' and \" and # and \\", true},
      {"", true},
      {"tab\there", true},
      {"two\nlines", false},
      {"carriage\rreturn", false},
      {std::string("nul\0x", 5), false},
      {"ends with newline\n", false},
  };
  for (const auto& c : cases) {
    auto ok = CheckSingleLine("instance name", c.value, "redis.conf");
    EXPECT_EQ(ok.has_value(), c.ok) << c.value;
    if (!ok) {
      EXPECT_EQ(ok.error().Text(),
                "instance name cannot be written to redis.conf: it contains a line break or NUL "
                "character");
    }
  }
}

// Single quotes and backslashes are each doubled, so an embedded quote cannot close the value and
// start a new setting, as the last case shows.
TEST(PgQuoteInner, DoublesQuotesAndBackslashes) {
  EXPECT_EQ(PgQuoteInner("/var/lib/data"), "/var/lib/data");
  EXPECT_EQ(PgQuoteInner("it's"), "it''s");
  EXPECT_EQ(PgQuoteInner("a\\b"), "a\\\\b");
  EXPECT_EQ(PgQuoteInner("x' port = 1 #"), "x'' port = 1 #");
}

TEST(CnfValue, QuotesOnlyWhatTheReaderWouldChange) {
  struct Case {
    std::string in, out;
  };
  // Values stay bare, even with inner spaces, unless they hold a hash, either quote, a backslash,
  // or a leading or trailing space; then they are wrapped in double quotes, with double quotes and
  // backslashes escaped by a backslash.
  const Case cases[] = {
      {"/var/lib/mysql", "/var/lib/mysql"},
      {"/path with/inner spaces", "/path with/inner spaces"},
      {"", ""},
      {"/a#b", "\"/a#b\""},
      {"/a'b", "\"/a'b\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a\\b", "\"/a\\\\b\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
  };
  for (const auto& c : cases) EXPECT_EQ(CnfValue(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::engines
