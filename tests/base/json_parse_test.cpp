#include "base/json_parse.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using json = nlohmann::ordered_json;

// `count` members "k<n>":<n>, numbered from `from`.
std::string Members(int count, int from = 0) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    if (i != from) out += ',';
    out += fmt::format("\"k{}\":{}", i, i);
  }
  return out;
}

// The value built is the one nlohmann's own parse gives, member order and
// repeated keys included, for objects searched from the front and for those
// wide enough to be indexed; text that is not one JSON value gives nothing.
TEST(ParseOrderedJson, GivesWhatTheLibrarysParseGives) {
  const std::string wide = "{" + Members(40, 100) + "," + Members(40) + "}";
  const std::string texts[] = {
      "null",
      "true",
      "-12",
      "18446744073709551615",
      "1.5e3",
      R"("t\u00e9xt")",
      "[]",
      "{}",
      R"([1,"a",null,[2,[3]],{"x":[]}])",
      R"({"b":1,"a":2,"c":{"z":1,"y":2}})",
      // A repeated key keeps its first place and takes its last value, even
      // when that value is of another kind.
      R"({"b":1,"a":2,"b":[3],"a":{"x":4},"d":5})",
      wide,
      // Repeated once the object is indexed, and a key seen before the index.
      "{" + Members(40) + R"(,"k35":"again","k2":{"n":[1]},"z":1,"k39":null})",
      "{" + Members(31) + R"(,"k0":"at the edge","k31":31,"k0":"past it"})",
      "[" + wide + "," + wide + ",{" + Members(33) + "}]",
      R"({"outer":{)" + Members(50) + R"(,"inner":{)" + Members(50) + R"(},"k1":"x"}})",
  };
  for (const auto& text : texts) {
    std::optional<json> got = ParseOrderedJson(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->dump(), json::parse(text).dump()) << text;
  }
  const char* not_json[] = {"",     " ",     "{",   R"({"a":})", R"({"a" 1})",
                            "[1,]", "{} {}", "1 2", "nul",       R"(["\x"])"};
  for (const char* text : not_json) {
    EXPECT_FALSE(ParseOrderedJson(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace velmora
