/*
 * Checks CheckJsonDepth, which refuses text nested more than 64 levels of arrays and objects
 * before the text is built, and can report top-level members read before a refusal. Arrays and
 * Objects build nested text of a given depth for the cases.
 */
#include "base/json_depth.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using json = nlohmann::ordered_json;

// `levels` arrays inside each other around `inner`.
std::string Arrays(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// `levels` objects inside each other, each the value of "k".
std::string Objects(std::size_t levels) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += "{\"k\":";
  return s + "1" + std::string(levels, '}');
}

TEST(CheckJsonDepth, CountsArraysAndObjectsNotTheTextInStrings) {
  const std::string too_deep = "JSON nested deeper than 64 levels";
  struct Case {
    const char* what;
    std::string text;
    bool refused;
  } cases[] = {
      {"a scalar", "42", false},
      {"64 arrays", Arrays(64), false},
      {"65 arrays", Arrays(65), true},
      {"63 arrays in an object", "{\"a\":" + Arrays(63) + "}", false},
      {"64 arrays in an object", "{\"a\":" + Arrays(64) + "}", true},
      {"64 objects", Objects(64), false},
      {"65 objects", Objects(65), true},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", false},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '[') + "\"]",
       false},
      {"100,000 levels", Arrays(100000), true},
      {"100,000 levels, never closed", std::string(100000, '['), true},
      // Judged by what is read before it: the parse that follows says why
      // the text is no JSON.
      {"not JSON", "{\"a\":", false},
      {"deep after a syntax error", "{\"a\" 1 " + Arrays(100), false},
      {"deep after the first value", "{}" + Arrays(100), false},
  };
  // An object counts as a level: an object around 64 arrays makes 65 levels and is refused, while
  // an object around 63 makes 64 and passes. Brackets inside a string count for nothing, even
  // after an escaped quote.
  for (const auto& c : cases) {
    Status s = CheckJsonDepth(c.text);
    // A refusal shows as an empty status, and every refusal carries the same text whatever the
    // depth.
    EXPECT_EQ(!s.has_value(), c.refused) << c.what;
    if (!s) {
      EXPECT_EQ(s.error().Text(), too_deep) << c.what;
    }
  }
}

TEST(CheckJsonDepth, ReportsTopLevelScalarsReadBeforeARefusal) {
  std::vector<std::pair<std::string, json>> seen;
  auto record = [&](std::string_view key, const json& value) { seen.emplace_back(key, value); };
  std::string text = R"({"id":7,"flag":true,"inner":{"id":8},"name":"x","deep":)" + Arrays(100000) +
                     R"(,"after":1})";
  EXPECT_FALSE(CheckJsonDepth(text, record));
  // Only "id" 7 and "name" "x" are expected: the "id" nested in "inner" and the boolean "flag" are
  // left out, and nothing after the deep member is reported.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, json>>{{"id", 7}, {"name", "x"}}));

  seen.clear();
  // A top-level array has no top-level members, so an accepted text of this shape records nothing.
  EXPECT_TRUE(CheckJsonDepth(R"([{"id":1}])", record));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace velmora
