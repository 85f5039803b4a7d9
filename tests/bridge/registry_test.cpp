/*
 * Tests Registry, which maps method names to typed callables and answers Call(name, args) with a
 * JSON result or an Error. MakeRegistry registers one method for each shape checked: scalars, a
 * struct read through from_json, an optional, a vector, a narrow integer, a throwing lambda and a
 * bound member function. The tests check conversions in both directions, the exact text of each
 * refusal, errors passing through, and concurrent calls.
 */
#include "bridge/registry.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::bridge {
namespace {

using json = nlohmann::ordered_json;

// Read from an object argument through from_json. j.at fails on a missing key, and the refusal
// test expects that key to be named after the argument number.
struct CreateRequest {
  std::string name;
  std::string engine;
  int port = 0;
};
void from_json(const json& j, CreateRequest& r) {
  j.at("name").get_to(r.name);
  j.at("engine").get_to(r.engine);
  j.at("port").get_to(r.port);
}

// Turned into the reply through to_json, so Create and Find return an object with id and port.
struct Record {
  std::string id;
  int port = 0;
};
void to_json(json& j, const Record& r) { j = json{{"id", r.id}, {"port", r.port}}; }

// Add returns its error before touching total_, so a refused step leaves the total as it was.
class Counter {
 public:
  Result<int> Add(int by) {
    if (by < 0) return Fail(Error("negative step"));
    total_ += by;
    return total_;
  }
  int total() const { return total_; }

 private:
  int total_ = 0;
};

Registry MakeRegistry(Counter* counter) {
  Registry r;
  r.Add("GetAppVersion", [] { return std::string("0.2.1-beta"); });
  r.Add("Echo", [](std::string text, int n, bool flag) {
    return json{{"text", text}, {"n", n}, {"flag", flag}};
  });
  r.Add("StartInstance", [](const std::string& id) -> Status {
    if (id == "missing") return Fail(Wrap("start: ", Error("sql: no rows in result set")));
    return Ok();
  });
  r.Add("Create", [](CreateRequest req) { return Record{req.name + "-" + req.engine, req.port}; });
  r.Add("Find", [](std::string id) -> std::optional<Record> {
    if (id.empty()) return std::nullopt;
    return Record{id, 1};
  });
  r.Add("Nothing", [] {});
  r.Add("Sum", [](std::vector<std::int64_t> xs) {
    std::int64_t s = 0;
    for (auto x : xs) s += x;
    return s;
  });
  r.Add("Port", [](std::uint16_t p) { return static_cast<int>(p); });
  r.Add("Throws", []() -> Status { throw std::runtime_error("boom"); });
  // Registered with the Counter it runs on, so each call changes that same counter, as the totals
  // checked later show.
  r.Add("CounterAdd", &Counter::Add, counter);
  return r;
}

TEST(RegistryTest, TypedMethodsConvertArgumentsAndResults) {
  Counter counter;
  Registry r = MakeRegistry(&counter);
  struct Case {
    const char* method;
    json args;
    json want;
  };
  // Arguments arrive as a JSON array in parameter order. A whole number written as 8080.0 is taken
  // for an int, a successful Status and an empty optional both give null, and a Record comes back
  // through to_json.
  const Case cases[] = {
      {"GetAppVersion", json::array(), "0.2.1-beta"},
      {"Echo", {"a", 7, true}, {{"text", "a"}, {"n", 7}, {"flag", true}}},
      // A left-out argument arrives as null and stands for the empty value.
      {"Echo", {nullptr, nullptr, nullptr}, {{"text", ""}, {"n", 0}, {"flag", false}}},
      {"Echo", {"b", 8080.0, false}, {{"text", "b"}, {"n", 8080}, {"flag", false}}},
      {"StartInstance", {"abc"}, nullptr},
      {"Create",
       {{{"name", "pg"}, {"engine", "postgresql"}, {"port", 5432}}},
       {{"id", "pg-postgresql"}, {"port", 5432}}},
      {"Find", {"x"}, {{"id", "x"}, {"port", 1}}},
      {"Find", {""}, nullptr},
      {"Nothing", json::array(), nullptr},
      {"Sum", {json::array({1, 2, 3})}, 6},
      {"Port", {65535}, 65535},
      {"CounterAdd", {5}, 5},
  };
  for (const auto& c : cases) {
    auto got = r.Call(c.method, c.args);
    ASSERT_TRUE(got.has_value()) << c.method << " " << c.args.dump() << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.method << " " << c.args.dump();
  }
  EXPECT_EQ(counter.total(), 5);
}

TEST(RegistryTest, RejectsCallsThatDoNotFitWithClearMessages) {
  Counter counter;
  Registry r = MakeRegistry(&counter);
  struct Case {
    const char* method;
    json args;
    const char* want;
  };
  // Arguments and array elements are numbered from 1 in the messages. 3000000000 is a whole number
  // but does not fit an int, and 70000 and -1 do not fit uint16_t.
  const Case cases[] = {
      {"NoSuchMethod", json::array(), "unknown method: NoSuchMethod"},
      {"GetAppVersion", {1}, "GetAppVersion: expected 0 arguments, got 1"},
      {"StartInstance", json::array(), "StartInstance: expected 1 argument, got 0"},
      {"Echo", {"a", 1}, "Echo: expected 3 arguments, got 2"},
      {"Echo", {1, 1, true}, "Echo: argument 1: expected a string, got a number"},
      {"Echo", {"a", "1", true}, "Echo: argument 2: expected a whole number, got a string"},
      {"Echo", {"a", 1.5, true}, "Echo: argument 2: expected a whole number, got 1.5"},
      {"Echo", {"a", 1, "yes"}, "Echo: argument 3: expected a boolean, got a string"},
      {"Echo", {"a", 3000000000LL, true}, "Echo: argument 2: number 3000000000 is out of range"},
      {"Port", {70000}, "Port: argument 1: number 70000 is out of range"},
      {"Port", {-1}, "Port: argument 1: number -1 is out of range"},
      {"Sum",
       {json::array({1, "2"})},
       "Sum: argument 1: element 2: expected a whole number, got a string"},
      {"Sum", {json::object()}, "Sum: argument 1: expected an array, got an object"},
      {"Create", {{{"name", "pg"}}}, "Create: argument 1: key 'engine' not found"},
      {"Create", {"pg"}, "Create: argument 1: expected an object, got a string"},
      {"StartInstance", json::object(), "StartInstance: arguments must be an array"},
  };
  for (const auto& c : cases) {
    auto got = r.Call(c.method, c.args);
    ASSERT_FALSE(got.has_value()) << c.method << " " << c.args.dump();
    EXPECT_EQ(got.error().Text(), c.want) << c.method << " " << c.args.dump();
  }
}

TEST(RegistryTest, MethodErrorsPassThroughUnchanged) {
  Counter counter;
  Registry r = MakeRegistry(&counter);
  auto got = r.Call("StartInstance", {"missing"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "start: sql: no rows in result set");
  EXPECT_TRUE(got.error().Is("sql: no rows in result set"));

  // The error comes back exactly as Add returned it, with no method name in front, and the total
  // stays 0.
  got = r.Call("CounterAdd", {-1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "negative step");
  EXPECT_EQ(counter.total(), 0);
}

TEST(RegistryTest, ExceptionEscapingAMethodBecomesAnError) {
  Counter counter;
  Registry r = MakeRegistry(&counter);
  auto got = r.Call("Throws", json::array());
  ASSERT_FALSE(got.has_value());
  // Unlike a returned error, an escaping exception's message gets the method name put in front of
  // it.
  EXPECT_EQ(got.error().Text(), "Throws: boom");
}

TEST(RegistryTest, NamesAreSortedAndDuplicatesRefused) {
  Registry r;
  r.Add("Zeta", [] {});
  r.Add("Alpha", [] {});
  // AddRaw takes the expected argument count, and Call checks that count before the raw function
  // indexes args, as the one-argument call below shows.
  r.AddRaw("Mid", 2, [](const json& args) -> Result<json> { return args[0]; });
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
  EXPECT_TRUE(r.Has("Mid"));
  EXPECT_FALSE(r.Has("mid"));
  // Lookup is by exact name, and adding a name a second time throws instead of replacing the
  // method.
  EXPECT_THROW(r.Add("Alpha", [] {}), std::logic_error);

  auto got = r.Call("Mid", {"x", "y"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "x");
  got = r.Call("Mid", {"x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "Mid: expected 2 arguments, got 1");
}

TEST(RegistryTest, ConcurrentCallsAreIndependent) {
  std::atomic<int> calls{0};
  Registry r;
  r.Add("Twice", [&](int x) {
    calls.fetch_add(1);
    return x * 2;
  });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread sends its own inputs, t*1000+i, so a reply meant for another call would not
        // double the value sent. 8 threads of 200 calls make 1600.
        auto got = r.Call("Twice", {t * 1000 + i});
        if (!got || *got != (t * 1000 + i) * 2) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(calls.load(), 1600);
}

}  // namespace
}  // namespace velmora::bridge
