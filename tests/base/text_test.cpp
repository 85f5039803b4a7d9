#include "base/text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/quote.h"

namespace velmora {
namespace {

TEST(DecodeRune, TakesValidSequencesOnly) {
  struct Case {
    std::string in;
    std::size_t len;
    char32_t rune;  // checked when len > 0
  } cases[] = {
      {"a", 1, U'a'},
      {"\xc3\xa9", 2, U'é'},
      {"\xe2\x82\xac", 3, U'€'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xc0\xaf", 0, 0},          // overlong '/'
      {"\xe0\x80\xaf", 0, 0},      // overlong '/'
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf8\x80\x80", 0, 0},      // no lead byte of any length
      {"\xe2\x82", 0, 0},          // cut short
      {"\xe2(\xac", 0, 0},         // not a continuation byte
      {"\x80", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t rune = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, rune), c.len) << Quote(c.in);
    if (c.len > 0) {
      EXPECT_EQ(rune, c.rune) << Quote(c.in);
    }
  }
}

TEST(TrimSpace, CutsUnicodeWhiteSpaceButNeverStrayBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t1.2.3\r\n", "1.2.3"},
      {"\u0085\u00a0\u1680x\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "x"},
      {"\u200b x \u200b", "\u200b x \u200b"},  // zero width space is not white space
      {"\u3000", ""},
      {"name\x85", "name\x85"},  // a lone continuation byte, not U+0085
      {"\xa0name", "\xa0name"},
      {"name \xe3\x80", "name \xe3\x80"},  // U+3000 cut short
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  EXPECT_TRUE(IsBlank(" \u3000\t"));
  EXPECT_FALSE(IsBlank(" \x85 "));
}

TEST(TrimSpace, ReturnsAViewIntoItsArgument) {
  const std::string s = "  abc  ";
  std::string_view t = TrimSpace(s);
  EXPECT_EQ(t.data(), s.data() + 2);
  EXPECT_EQ(t.size(), 3u);
}

TEST(ToLower, KeepsBytesThatAreNotUtf8) {
  EXPECT_EQ(ToLower("AB\xf8\x80\x80"), "ab\xf8\x80\x80");
  EXPECT_EQ(ToLower("\xed\xa0\x80X"), "\xed\xa0\x80x");
}

TEST(AsciiLower, FoldsAsciiLettersOnly) {
  EXPECT_EQ(AsciiLower("ABCDEF0123abc"), "abcdef0123abc");
  EXPECT_EQ(AsciiLower("Velmora-ÄÖ-1.0.TAR.GZ"), "velmora-ÄÖ-1.0.tar.gz");
  EXPECT_EQ(AsciiLower("\u212a"), "\u212a");  // the Kelvin sign stays, unlike ToLower
  EXPECT_EQ(ToLower("\u212a"), "k");
}

}  // namespace
}  // namespace velmora
