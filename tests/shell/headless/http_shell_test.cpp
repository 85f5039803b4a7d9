/*
 * Tests for HttpShell, driven over real HTTP on 127.0.0.1. The fixture's Start builds a shell with
 * a two-method registry and a two-file asset table, runs Run on a thread of its own, and blocks
 * until on_listening hands over the address. Only then is an httplib client made for the bound
 * port. TearDown lets the quit through and joins the runner. The cases cover the token and host
 * gate, the served page and bridge script, bridge calls, the event stream and its resume, the quit
 * path through the hooks, and questions with the window log.
 */
#include "shell/headless/http_shell.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge/registry.h"
#include "shell/assets.h"

namespace velmora::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Has a <head> tag, so the bridge script tag is inserted right after it; the expected page in
// PageGetsTheBridgeFirst is this text with that tag added.
constexpr std::string_view kPage = "<!doctype html><html><head><title>t</title></head></html>";
constexpr std::string_view kScript = "console.log('app');";

// A view over the text's own bytes; the constants above have static storage, so the spans stay
// valid for the table's lifetime.
std::span<const unsigned char> Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Static, so the table outlives every shell that points at it. It gives the fixture exactly two
// files, so responses can be compared byte for byte.
const shell::AssetTable& TestAssets() {
  static const shell::Asset assets[] = {{"/index.html", Bytes(kPage)}, {"/app.js", Bytes(kScript)}};
  static const shell::AssetTable table(assets);
  return table;
}

class HttpShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge script test expects the method list ["Add","Fail"] from these two registrations.
    methods_.Add("Add", [](int64_t a, int64_t b) { return a + b; });
    methods_.Add("Fail", []() -> Status { return Fail(Error("no database here")); });
  }

  // Starts the shell on a thread of its own; Run's outcome lands in run_.
  void Start(HttpShellOptions options = {}) {
    // Start overwrites bound, assets, the three hooks and on_listening, so a caller's options can
    // only contribute the rest, such as answer.
    options.bound = &methods_;
    options.assets = &TestAssets();
    // Runs on the shell's startup thread; QuitAsksTheBeforeCloseHook polls for it and checks it
    // was given the shell itself.
    options.hooks.startup = [this](app::Shell& s) { started_with_ = &s; };
    // Counts every quit attempt, and keeps the app open while keep_ is true.
    options.hooks.before_close = [this](app::Shell&) {
      ++before_close_calls_;
      return keep_.load();
    };
    options.hooks.shutdown = [this](app::Shell&) { shutdown_ran_ = true; };
    // get() below blocks until Run has bound its port and called on_listening, so Port() is
    // nonzero when the client is made.
    std::promise<std::string> listening;
    options.on_listening = [&listening](const std::string& url) { listening.set_value(url); };
    shell_ = std::make_unique<HttpShell>(std::move(options));
    // Run blocks until a quit goes through; run_ is read only after runner_ is joined.
    runner_ = std::thread([this] { run_ = shell_->Run(); });
    url_ = listening.get_future().get();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", shell_->Port());
    client_->set_read_timeout(10, 0);
  }

  // Tests that already quit and reset the shell skip this. keep_ is cleared so before_close lets
  // the quit proceed. The destructor joins the quit task.
  void TearDown() override {
    if (!shell_) return;
    keep_ = false;
    shell_->QuitApp();
    runner_.join();
    shell_.reset();
  }

  // Calls accept the token only in this header; the address and cookie forms are refused on the
  // call path.
  httplib::Headers WithToken() const { return {{"X-Velmora-Token", shell_->Token()}}; }

  // Returns null when no response came; json::parse throws if the body is not JSON.
  json Call(const std::string& message) {
    auto res = client_->Post("/__velmora/call", WithToken(), message, "text/plain");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  bridge::Registry methods_;
  std::unique_ptr<HttpShell> shell_;
  std::thread runner_;
  Status run_ = Ok();
  std::string url_;
  std::unique_ptr<httplib::Client> client_;
  std::atomic<app::Shell*> started_with_{nullptr};
  std::atomic<bool> keep_{false};
  std::atomic<int> before_close_calls_{0};
  std::atomic<bool> shutdown_ran_{false};
};

// 16 random bytes become 32 lowercase hex digits. The second shell is never run and exists only to
// show that tokens differ.
TEST_F(HttpShellTest, ListensOnLoopbackWithARandomToken) {
  Start();
  ASSERT_EQ(shell_->Token().size(), 32u);
  EXPECT_EQ(shell_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(url_,
            "http://127.0.0.1:" + std::to_string(shell_->Port()) + "/?token=" + shell_->Token());
  HttpShell other({});
  EXPECT_NE(other.Token(), shell_->Token());
}

TEST_F(HttpShellTest, EveryRequestNeedsTheToken) {
  Start();
  const std::string token = shell_->Token();
  // Same length as the real token, so it is refused by the byte comparison rather than the length
  // check; the short case below exercises the length check.
  const std::string wrong(token.size(), '0');
  const std::string cookie = "velmora-" + std::to_string(shell_->Port()) + "=" + token;
  struct Case {
    std::string what;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The host check comes before the token check, so even a valid token is refused under another
  // Host, including localhost by name. Cookie names carry the port, so velmora-1 does not match. A
  // missing file passes the gate and only then gets 404.
  const Case cases[] = {
      {"page, no token", "GET", "/", {}, 403},
      {"page, wrong token", "GET", "/?token=" + wrong, {}, 403},
      {"page, short token", "GET", "/?token=" + token.substr(1), {}, 403},
      {"page, token", "GET", "/?token=" + token, {}, 200},
      {"asset, no token", "GET", "/app.js", {}, 403},
      {"asset, cookie", "GET", "/app.js", {{"Cookie", "a=b; " + cookie}}, 200},
      {"asset, cookie of another port", "GET", "/app.js", {{"Cookie", "velmora-1=" + token}}, 403},
      {"bridge script, cookie", "GET", "/__velmora/bridge.js", {{"Cookie", cookie}}, 200},
      {"events, no token", "GET", "/__velmora/events", {}, 403},
      {"missing file, cookie", "GET", "/nothing.js", {{"Cookie", cookie}}, 404},
      {"call, no token", "POST", "/__velmora/call", {}, 403},
      {"call, cookie only", "POST", "/__velmora/call", {{"Cookie", cookie}}, 403},
      {"call, token in the address", "POST", "/__velmora/call?token=" + token, {}, 403},
      {"call, wrong header", "POST", "/__velmora/call", {{"X-Velmora-Token", wrong}}, 403},
      {"call, header", "POST", "/__velmora/call", {{"X-Velmora-Token", token}}, 200},
      {"another host name", "GET", "/?token=" + token, {{"Host", "evil.example:80"}}, 403},
      {"localhost by name", "GET", "/?token=" + token, {{"Host", "localhost:1"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Result res =
        c.method == "GET" ? client_->Get(c.path, c.headers)
                          : client_->Post(c.path, c.headers,
                                          R"({"id":1,"method":"Add","args":[1,2]})", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // A refusal's body must never echo the token.
    if (c.status == 403) {
      EXPECT_EQ(res->body.find(token), std::string::npos);
    }
  }
}

TEST_F(HttpShellTest, PageGetsTheBridgeFirstAndTheTokenAsACookie) {
  Start();
  auto res = client_->Get("/?token=" + shell_->Token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The tag lands immediately after the six characters of "<head>".
  EXPECT_EQ(res->body,
            "<!doctype html><html><head><script src=\"/__velmora/bridge.js\"></script>"
            "<title>t</title></head></html>");
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "velmora-" + std::to_string(shell_->Port()) + "=" +
                                                     shell_->Token() +
                                                     "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);

  auto script = client_->Get("/__velmora/bridge.js", WithToken());
  ASSERT_TRUE(script);
  ASSERT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The desktop window's bridge script, filled in, between the adapters.
  const std::string& js = script->body;
  auto adapter = js.find("window.webkit = { messageHandlers");
  auto names = js.find(R"(const methods = ["Add","Fail"];)");
  auto token = js.find("const token = \"" + shell_->Token() + "\";");
  auto events = js.find("new EventSource('/__velmora/events')");
  ASSERT_NE(adapter, std::string::npos);
  ASSERT_NE(names, std::string::npos);
  ASSERT_NE(token, std::string::npos);
  ASSERT_NE(events, std::string::npos);
  EXPECT_LT(adapter, names);
  EXPECT_LT(names, events);
}

TEST_F(HttpShellTest, CallsRunThroughTheRegistry) {
  Start();
  struct Case {
    std::string message;
    json reply;
  };
  // A reply echoes the id and carries either result or error, with the Status error text as given
  // by Fail.
  const Case cases[] = {
      {R"({"id":7,"method":"Add","args":[2,40]})", json::parse(R"({"id":7,"result":42})")},
      {R"({"id":8,"method":"Fail","args":[]})",
       json::parse(R"({"id":8,"error":"no database here"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Call(c.message), c.reply);
  }
  // An unknown method and a wrong argument count still produce a 200 reply, with the id echoed and
  // an error; the unknown method's error names it.
  json unknown = Call(R"({"id":9,"method":"DropEverything","args":[]})");
  EXPECT_EQ(unknown["id"], 9);
  EXPECT_TRUE(unknown.contains("error"));
  EXPECT_NE(unknown["error"].get<std::string>().find("DropEverything"), std::string::npos);
  json wrong_args = Call(R"({"id":10,"method":"Add","args":[1]})");
  EXPECT_EQ(wrong_args["id"], 10);
  EXPECT_TRUE(wrong_args.contains("error"));
}

// One 200 KB message with a member 100,000 levels deep followed by another
// key: an error reply, and the shell goes on answering.
TEST_F(HttpShellTest, ADeepMessageGetsAnErrorReplyAndTheShellLives) {
  Start();
  // 100,000 opening and closing brackets. When the depth is inside id itself, the id cannot be
  // read and comes back null. When id comes first, it is kept (11). The third call shows the shell
  // still answers.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const json too_deep = "malformed bridge message: JSON nested deeper than 64 levels";
  EXPECT_EQ(Call(R"({"id":)" + deep + R"(,"method":"Add"})"),
            (json{{"id", nullptr}, {"error", too_deep}}));
  EXPECT_EQ(Call(R"({"id":11,"args":)" + deep + R"(,"method":"Add"})"),
            (json{{"id", 11}, {"error", too_deep}}));
  EXPECT_EQ(Call(R"({"id":12,"method":"Add","args":[2,40]})"),
            json::parse(R"({"id":12,"result":42})"));
}

// Reads the event stream until `count` events have come; the first chunk
// (sent at once) is reported through `connected`.
std::vector<std::pair<std::uint64_t, json>> ReadEvents(int port, const std::string& token,
                                                       std::size_t count,
                                                       std::promise<void>* connected,
                                                       const std::string& last_id = "") {
  // Each call opens its own stream with its own client, so a resumed read is independent of the
  // first.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Headers headers = {{"X-Velmora-Token", token}};
  if (!last_id.empty()) headers.emplace("Last-Event-ID", last_id);
  std::string buffer;
  std::vector<std::pair<std::uint64_t, json>> out;
  bool first = true;
  // Chunks are buffered and split at each blank line, which ends one Server-Sent Event. Blocks
  // without data, such as the first "retry: 500" and ": idle", add nothing. Returning false closes
  // the stream once count events are in.
  client.Get("/__velmora/events", headers, [&](const char* data, std::size_t size) {
    if (first && connected) connected->set_value();
    first = false;
    buffer.append(data, size);
    for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
      std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      std::uint64_t id = 0;
      std::string payload;
      std::size_t at = 0;
      // The <= bound lets the last line be read even when it has no trailing newline.
      while (at <= block.size()) {
        std::size_t nl = block.find('\n', at);
        std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.starts_with("id: ")) id = std::stoull(line.substr(4));
        if (line.starts_with("data: ")) payload = line.substr(6);
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      if (!payload.empty()) out.emplace_back(id, json::parse(payload));
    }
    return out.size() < count;
  });
  return out;
}

TEST_F(HttpShellTest, EventsReachThePageInOrder) {
  Start();
  // No stream exists yet, and a new stream starts at the queue's next number, so this event is
  // never read; the reader expects only kCount + 1 = 201 events.
  shell_->EmitEvent("before", json::array({"dropped: no page yet"}));
  std::promise<void> connected;
  auto got_connected = connected.get_future();
  constexpr int kCount = 200;
  auto reader = std::async(std::launch::async, [&] {
    return ReadEvents(shell_->Port(), shell_->Token(), kCount + 1, &connected);
  });
  // The stream fixes its starting number before it sends the first chunk. Once that chunk arrives,
  // every event emitted below is guaranteed to be delivered.
  ASSERT_EQ(got_connected.wait_for(10s), std::future_status::ready);
  for (int i = 0; i < kCount; ++i) {
    shell_->EmitEvent("instance:status", json::array({"id-" + std::to_string(i), i}));
  }
  // A single value stands for a one-argument event; a log line with invalid
  // UTF-8 still arrives.
  shell_->EmitEvent("instance:log", json(std::string("bad \xff byte")));
  auto events = reader.get();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kCount + 1));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].second["name"], "instance:status");
    EXPECT_EQ(events[i].second["args"], json::array({"id-" + std::to_string(i), i}));
    if (i > 0) {
      EXPECT_EQ(events[i].first, events[i - 1].first + 1);
    }
  }
  EXPECT_EQ(events.back().second["args"], json::array({"bad \xef\xbf\xbd byte"}));

  // A page that reconnects picks up after the last event it saw.
  std::string last = std::to_string(events[kCount - 3].first);
  auto resumed = ReadEvents(shell_->Port(), shell_->Token(), 3, nullptr, last);
  ASSERT_EQ(resumed.size(), 3u);
  EXPECT_EQ(resumed[0].second["args"][0], "id-" + std::to_string(kCount - 2));
  EXPECT_EQ(resumed[2].second["name"], "instance:log");
}

// The startup hook runs on a thread of its own, so its result is polled.
TEST_F(HttpShellTest, QuitAsksTheBeforeCloseHook) {
  Start();
  for (int i = 0; i < 100 && started_with_.load() == nullptr; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started_with_.load(), shell_.get());

  // before_close returns true, so the quit task returns without stopping; the page is still served
  // and no shutdown runs.
  keep_ = true;
  shell_->QuitApp();
  for (int i = 0; i < 200 && before_close_calls_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(before_close_calls_.load(), 1);
  auto still = client_->Get("/?token=" + shell_->Token());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  EXPECT_FALSE(shutdown_ran_.load());

  // The second quit goes through, making two before_close calls. Afterwards EmitEvent is ignored
  // because the state is no longer running.
  keep_ = false;
  shell_->QuitApp();
  runner_.join();
  EXPECT_TRUE(run_.has_value());
  EXPECT_TRUE(shutdown_ran_.load());
  EXPECT_EQ(before_close_calls_.load(), 2);
  EXPECT_FALSE(client_->Get("/"));           // no longer listening
  shell_->EmitEvent("late", json::array());  // dropped, not a crash
  shell_.reset();
}

// A quit while a call is still being answered (a start's health wait, a
// long stop) runs the shutdown hook at once, as the desktop shell does: the
// servers hear of the quit before the call ends, not after.
TEST_F(HttpShellTest, AQuitDuringALongCallRunsTheShutdownAtOnce) {
  // Long sets answering once it is inside the handler, then blocks until the test releases it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> answering{false};
  methods_.Add("Long", [&answering, released]() -> Status {
    answering = true;
    released.wait();
    return Ok();
  });
  Start();
  std::thread caller([this] { (void)client_->Post("/__velmora/call", WithToken(),
                                                  R"({"id":1,"method":"Long","args":[]})",
                                                  "text/plain"); });
  for (int i = 0; i < 1000 && !answering.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(answering.load());

  // The quit task runs the shutdown hook before Stop, whose server waits for busy workers, so
  // shutdown_ran_ turns true while Long still blocks. The later call after listen ends is a no-op
  // because of call_once.
  shell_->QuitApp();
  for (int i = 0; i < 1000 && !shutdown_ran_.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(shutdown_ran_.load()) << "the quit waited for the call";
  release.set_value();
  caller.join();
  runner_.join();
  shell_.reset();
}

TEST_F(HttpShellTest, QuestionsAreAnsweredAndWindowOperationsLogged) {
  HttpShellOptions options;
  // Survives Start's overwrites; "Fails" shows a failed answer being returned and logged.
  options.answer = [](const app::Question& q) -> Result<std::string> {
    if (q.title == "Fails") return Fail(Error("question dismissed"));
    return q.default_button;
  };
  Start(std::move(options));
  app::Question quit{.title = "Quit Velmora",
                     .buttons = {"Quit and Stop", "Cancel"},
                     .default_button = "Quit and Stop",
                     .cancel_button = "Cancel"};
  auto answer = shell_->AskQuestion(quit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Quit and Stop");
  EXPECT_FALSE(shell_->AskQuestion({.title = "Fails"}));
  shell_->RevealApp();
  shell_->ShowWindow();
  shell_->RestoreWindow();
  shell_->HideWindow();
  shell_->OpenInBrowser("https://example.com/docs");
  // A failed answer is logged with its error text in parentheses. OpenInBrowser only records the
  // address and reaches nothing.
  EXPECT_EQ(shell_->Log(), (std::vector<std::string>{
                               "AskQuestion Quit Velmora -> Quit and Stop",
                               "AskQuestion Fails -> (question dismissed)",
                               "RevealApp",
                               "ShowWindow",
                               "RestoreWindow",
                               "HideWindow",
                               "OpenInBrowser https://example.com/docs",
                           }));
}

TEST_F(HttpShellTest, UnscriptedQuestionsTakeTheCancelButton) {
  Start();
  // Without an answer option, the cancel button is the answer. With no cancel button, the result
  // is the "question dismissed" failure.
  app::Question with_cancel{.buttons = {"Quit", "Cancel"}, .cancel_button = "Cancel"};
  auto answer = shell_->AskQuestion(with_cancel);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Cancel");
  auto none = shell_->AskQuestion({.buttons = {"OK"}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is("question dismissed"));
}

}  // namespace
}  // namespace velmora::testing
