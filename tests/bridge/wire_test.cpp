/*
 * Tests HandleMessage, which takes one bridge message as JSON text, calls the named method in a
 * Registry and returns reply text that holds the request id and either a result or an error
 * string. It also tests EventScript, which builds the script that raises an event in the page.
 * Handle parses each reply back so it can be compared as JSON. The cases cover malformed messages,
 * nesting past 64 levels, objects with 100,000 members, invalid UTF-8 in results, and quoting in
 * event scripts.
 */
#include "bridge/wire.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::bridge {
namespace {

using json = nlohmann::ordered_json;

// GetInstance knows only the id "a" and fails otherwise with a wrapped error; GetLogs returns
// bytes that are not valid UTF-8.
Registry Methods() {
  Registry r;
  r.Add("ListInstances", []() -> Result<json> { return json(nullptr); });
  r.Add("GetInstance", [](std::string id) -> Result<json> {
    if (id != "a") return Fail(Wrap("get instance: ", Error("sql: no rows in result set")));
    return json{{"id", "a"}, {"name", "pg"}};
  });
  r.Add("GetLogs", [](std::string, int) { return std::string("line \xff\xfe end"); });
  return r;
}

json Handle(const Registry& r, std::string_view text) {
  return json::parse(HandleMessage(r, text));
}

TEST(WireTest, RepliesCarryTheIdAndTheResultOrTheErrorText) {
  Registry r = Methods();
  struct Case {
    const char* message;
    json want;
  };
  // The id is echoed as given, whether number or string. When the message is not JSON, is not an
  // object or has no id, the reply's id is null, and each malformed-message error starts with the
  // same prefix.
  const Case cases[] = {
      {R"({"id":1,"method":"ListInstances","args":[]})", {{"id", 1}, {"result", nullptr}}},
      {R"({"id":2,"method":"GetInstance","args":["a"]})",
       {{"id", 2}, {"result", {{"id", "a"}, {"name", "pg"}}}}},
      {R"({"id":3,"method":"GetInstance","args":["b"]})",
       {{"id", 3}, {"error", "get instance: sql: no rows in result set"}}},
      {R"({"id":4,"method":"Nope","args":[]})", {{"id", 4}, {"error", "unknown method: Nope"}}},
      {R"({"id":5,"method":"GetInstance","args":[]})",
       {{"id", 5}, {"error", "GetInstance: expected 1 argument, got 0"}}},
      {R"({"id":6,"method":"GetInstance","args":[7]})",
       {{"id", 6}, {"error", "GetInstance: argument 1: expected a string, got a number"}}},
      {R"({"id":7,"method":"GetInstance","args":"a"})",
       {{"id", 7}, {"error", "GetInstance: arguments must be an array"}}},
      // No args member: a call without arguments.
      {R"({"id":"s8","method":"ListInstances"})", {{"id", "s8"}, {"result", nullptr}}},
      {R"({"id":9})", {{"id", 9}, {"error", "malformed bridge message: missing method name"}}},
      {R"({"method":"ListInstances","args":[]})",
       {{"id", nullptr}, {"error", "malformed bridge message: missing id"}}},
      {R"([1,2])", {{"id", nullptr}, {"error", "malformed bridge message: not an object"}}},
      {R"({"id":1,)", {{"id", nullptr}, {"error", "malformed bridge message: not JSON"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handle(r, c.message), c.want) << c.message;
  }
}

// A message nested deeper than the limit is answered, not built: the id read
// before the deep member still lets the page match the refusal.
TEST(WireTest, DeepMessagesAreRefusedUnbuilt) {
  Registry r = Methods();
  r.Add("Echo", [](json value) { return value; });
  auto nest = [](std::size_t levels, std::string_view inner = "1") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  const json too_deep = "malformed bridge message: JSON nested deeper than 64 levels";
  struct Case {
    const char* what;
    std::string message;
    json want;
  };
  // The depth check stops at the first member that is too deep, so an id read before it is still
  // echoed. An id that is itself too deep gives null, and text that is never closed is refused the
  // same way.
  const Case cases[] = {
      {"the id itself 100,000 levels deep",
       R"({"id":)" + nest(100000) + R"(,"method":"ListInstances"})",
       {{"id", nullptr}, {"error", too_deep}}},
      {"arguments 100,000 levels deep",
       R"({"id":3,"args":)" + nest(100000) + R"(,"method":"ListInstances"})",
       {{"id", 3}, {"error", too_deep}}},
      {"an unknown member 100,000 levels deep, never closed",
       R"({"id":"s4","x":)" + std::string(100000, '['),
       {{"id", "s4"}, {"error", too_deep}}},
      // The message, its args and 62 more: 64 levels in all.
      {"at the limit",
       R"({"id":5,"method":"Echo","args":[)" + nest(62) + "]}",
       {{"id", 5}, {"result", json::parse(nest(62))}}},
      {"one past the limit",
       R"({"id":6,"method":"Echo","args":[)" + nest(63) + "]}",
       {{"id", 6}, {"error", too_deep}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handle(r, c.message), c.want) << c.what;
  }
}

// Members "key-0000000-..." 31 bytes each (value and comma included), the
// first at `from`; as array items ("key-...",0) they take the same room.
std::string Members(std::size_t count, bool as_object, std::size_t from = 0) {
  std::string out;
  out.reserve(count * 31);
  for (std::size_t i = from; i < from + count; ++i) {
    if (i != from) out += ',';
    out += fmt::format("\"key-{:07}-xxxxxxxxxxxxxx\"{}0", i, as_object ? ':' : ',');
  }
  return out;
}

// A wide object costs what its text costs. The old reading compared each new
// key with every earlier one: 25 s for 100,000 members. A message of the same
// size that holds no object is the yardstick, so that a loaded machine slows
// both alike.
TEST(WireTest, WideObjectsAreAnsweredInTimeLinearInTheirSize) {
  using Clock = std::chrono::steady_clock;
  Registry r = Methods();
  // Count returns the number of elements or members, so each reply shows how many the parse kept.
  r.Add("Count", [](json value) { return value.size(); });
  constexpr std::size_t kWide = 100000;
  auto timed = [&](const std::string& message, json* reply) {
    const auto start = Clock::now();
    *reply = Handle(r, message);
    return Clock::now() - start;
  };

  // Each array pair "key-...",0 is two elements, so the reply counts 2 * kWide = 200,000. At 31
  // bytes a member, the text passes 3,000,000 bytes.
  const std::string narrow =
      R"({"id":1,"method":"Count","args":[[)" + Members(kWide, false) + "]]}";
  ASSERT_GT(narrow.size(), 3000000u);
  json reply;
  const auto yardstick = timed(narrow, &reply);
  ASSERT_EQ(reply, (json{{"id", 1}, {"result", 2 * kWide}}));
  // The limit is ten times the yardstick but never below one second, so a very fast yardstick does
  // not make the bound too tight.
  const auto limit = std::max<Clock::duration>(std::chrono::seconds(1), 10 * yardstick);

  struct Case {
    const char* what;
    std::string message;
    json want;
  };
  // The repeated second half lands on keys already seen, so 100,000 members give 50,000. An
  // unknown method is still answered only after the whole argument has been parsed.
  const Case cases[] = {
      {"an argument of 100,000 members",
       R"({"id":2,"method":"Count","args":[{)" + Members(kWide, true) + "}]}",
       {{"id", 2}, {"result", kWide}}},
      {"the message itself with 100,000 members before its method",
       R"({"id":3,)" + Members(kWide, true) + R"(,"method":"Count","args":[[]]})",
       {{"id", 3}, {"result", 0}}},
      {"each key twice: the later value in the first place",
       R"({"id":4,"method":"Count","args":[{)" + Members(kWide / 2, true) + "," +
           Members(kWide / 2, true) + "}]}",
       {{"id", 4}, {"result", kWide / 2}}},
      {"refused after the parse",
       R"({"id":5,"method":"Nope","args":[{)" + Members(kWide, true) + "}]}",
       {{"id", 5}, {"error", "unknown method: Nope"}}},
  };
  for (const auto& c : cases) {
    // Up to three tries: one alone may be slowed by a busy machine.
    auto took = timed(c.message, &reply);
    // Retries run only while the time is over the limit, and the fastest try is kept.
    for (int i = 1; i < 3 && took >= limit; ++i) took = std::min(took, timed(c.message, &reply));
    EXPECT_EQ(reply, c.want) << c.what;
    EXPECT_LT(took, limit)
        << c.what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms, the same size without an object "
        << std::chrono::duration_cast<std::chrono::milliseconds>(yardstick).count() << " ms";
  }
}

TEST(WireTest, InvalidUtf8InAResultIsReplacedNotFatal) {
  Registry r = Methods();
  json reply = Handle(r, R"({"id":1,"method":"GetLogs","args":["a",10]})");
  // Each of the two bad bytes becomes one U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(reply["result"], "line \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(WireTest, EventScriptPassesNameAndArgumentsAsJson) {
  EXPECT_EQ(EventScript("instance:status", {"id-1", "running"}),
            R"(window.velmora.__emit("instance:status", ["id-1","running"]);)");
  // Arguments reach the script as an array: null becomes an empty one, and a single object is
  // wrapped in one.
  EXPECT_EQ(EventScript("x", json::array()), R"(window.velmora.__emit("x", []);)");
  EXPECT_EQ(EventScript("x", nullptr), R"(window.velmora.__emit("x", []);)");
  EXPECT_EQ(EventScript("update:progress", {{"phase", "ready"}}),
            R"(window.velmora.__emit("update:progress", [{"phase":"ready"}]);)");
  // Quotes, backslashes and script-closing text stay inside the string literal.
  std::string tricky = "a\"b\\c</script>\n";
  std::string script = EventScript(tricky, json::array({tricky}));
  // The name and the arguments are written as their JSON dump, so the expected text is built from
  // json(tricky).dump() as well.
  EXPECT_EQ(script,
            "window.velmora.__emit(" + json(tricky).dump() + ", [" + json(tricky).dump() + "]);");
}

}  // namespace
}  // namespace velmora::bridge
