#include "engines/config_text.h"

#include <gtest/gtest.h>

namespace velmora::engines {
namespace {

TEST(CheckSingleLine, RefusesLineBreaksAndNul) {
  struct Case {
    std::string value;
    bool ok;
  };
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
