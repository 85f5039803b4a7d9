#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Quote, EscapesLikeTheMessagesExpect) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"darwin-arm64", R"("darwin-arm64")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\x1b[1m\x7f", R"("\x1b[1m\x7f")"},
      {"mañana ü €", "\"mañana ü €\""},
      {"\xc2\x85", R"("\u0085")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << out;
}

}  // namespace
}  // namespace velmora
