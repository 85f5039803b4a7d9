#include "shell/headless/http_shell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <httplib.h>

#include "bridge/registry.h"
#include "bridge/wire.h"
#include "shell/assets.h"
#include "shell/page_script.h"

namespace velmora::testing {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kTokenHeader[] = "X-Velmora-Token";
constexpr char kBridgePath[] = "/__velmora/bridge.js";
constexpr char kCallPath[] = "/__velmora/call";
constexpr char kEventsPath[] = "/__velmora/events";

// The desktop window's policy, with this origin in place of the app scheme.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";

// Stands in for WebKit's script message handler before the bridge script
// runs: postMessage({token, message}) resolves with the reply's text, or
// rejects with the refusal, as the window's handler does.
constexpr char kBeforeBridge[] = R"js((() => {
  'use strict';
  const postMessage = async ({ token, message }) => {
    const response = await fetch('/__velmora/call', {
      method: 'POST',
      headers: { 'X-Velmora-Token': token, 'Content-Type': 'text/plain;charset=UTF-8' },
      body: message,
      cache: 'no-store',
    });
    const text = await response.text();
    if (!response.ok) throw new Error(text || `bridge call failed (${response.status})`);
    return text;
  };
  window.webkit = { messageHandlers: { velmora: { postMessage } } };
})();
)js";

// Events arrive as Server-Sent Events; each carries {name, args}. A listener
// that throws is reported on the console, as the window logs it.
constexpr char kAfterBridge[] = R"js(
(() => {
  'use strict';
  const bridge = window.velmora;
  if (!bridge) return;
  const source = new EventSource('/__velmora/events');
  source.onopen = () => {
    window.__velmoraEventsOpen = true;
  };
  source.onmessage = (e) => {
    let event;
    try {
      event = JSON.parse(e.data);
    } catch (err) {
      console.warn(`bridge event not understood: ${err}`);
      return;
    }
    try {
      bridge.__emit(event.name, event.args);
    } catch (err) {
      console.warn(`event ${event.name} not delivered: ${err}`);
    }
  };
})();
)js";

const bridge::Registry& NoMethods() {
  static const bridge::Registry* none = new bridge::Registry;
  return *none;
}

bool SameSecret(std::string_view given, const std::string& token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of cookie `name` in a Cookie header, or empty.
std::string CookieValue(const std::string& header, std::string_view name) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + at, end - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// The page with the bridge script as the first thing in its head, so that it
// runs before any of the page's own scripts.
std::string InjectBridge(std::string_view page) {
  std::string tag = fmt::format("<script src=\"{}\"></script>", kBridgePath);
  std::string out(page);
  std::size_t head = out.find("<head>");
  if (head == std::string::npos) return tag + out;
  out.insert(head + 6, tag);
  return out;
}

void SetCommonHeaders(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
}

void Refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  SetCommonHeaders(res);
  res.set_content(std::string(why), "text/plain; charset=utf-8");
}

}  // namespace

// ---- EventQueue ----

void EventQueue::Push(std::string data) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back({next_++, std::move(data)});
    while (items_.size() > capacity_) items_.pop_front();
  }
  cv_.notify_all();
}

std::uint64_t EventQueue::Next() const {
  std::lock_guard lock(mu_);
  return next_;
}

std::vector<EventQueue::Item> EventQueue::WaitFrom(std::uint64_t from,
                                                   std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return closed_ || next_ > from; });
  std::vector<Item> out;
  if (closed_) return out;
  for (const Item& item : items_) {
    if (item.seq >= from) out.push_back(item);
  }
  return out;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- HttpShell ----

struct HttpShell::Server {
  httplib::Server http;
};

std::string NewHttpToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // No token without real randomness; a test tool may just stop.
    std::fputs("FATAL: no random bytes for the bridge token\n", stderr);
    std::abort();
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

HttpShell::HttpShell(HttpShellOptions options)
    : options_(std::move(options)), token_(NewHttpToken()), server_(std::make_unique<Server>()) {}

HttpShell::~HttpShell() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(quit_tasks_);
  }
  for (auto& t : tasks) t.join();
}

std::string HttpShell::Url() const {
  int port = port_.load();
  if (port == 0) return {};
  return fmt::format("http://127.0.0.1:{}/?token={}", port, token_);
}

std::vector<std::string> HttpShell::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void HttpShell::Record(std::string line) {
  std::fputs(fmt::format("shell: {}\n", line).c_str(), stderr);
  std::lock_guard lock(mu_);
  log_.push_back(std::move(line));
}

Status HttpShell::Run() {
  if (state_.load() != State::kNotStarted) return Fail(Error("the shell runs only once"));
  httplib::Server& http = server_->http;
  const bridge::Registry& methods = options_.bound ? *options_.bound : NoMethods();
  const shell::AssetTable& assets = options_.assets ? *options_.assets : shell::FrontendAssets();

  // Every call may wait for a server for seconds, and the event stream holds
  // a worker for as long as the page is open: plenty of workers.
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };

  // The gate every request passes first: our host name, and the token.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const int port = port_.load();
    if (req.get_header_value("Host") != fmt::format("127.0.0.1:{}", port)) {
      Refuse(res, 403, "wrong host");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string cookie = fmt::format("velmora-{}", port);
    bool ok = SameSecret(req.get_header_value(kTokenHeader), token_);
    if (!ok && req.path != kCallPath) {
      ok = SameSecret(req.get_param_value("token"), token_) ||
           SameSecret(CookieValue(req.get_header_value("Cookie"), cookie), token_);
    }
    if (!ok) {
      Refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const std::string bridge_script =
      std::string(kBeforeBridge) + shell::BridgeScript(methods.Names(), token_) + kAfterBridge;
  http.Get(kBridgePath, [bridge_script](const httplib::Request&, httplib::Response& res) {
    SetCommonHeaders(res);
    res.set_content(bridge_script, "text/javascript; charset=utf-8");
  });

  http.Post(kCallPath, [&methods](const httplib::Request& req, httplib::Response& res) {
    SetCommonHeaders(res);
    res.set_content(bridge::HandleMessage(methods, req.body), "application/json");
  });

  http.Get(kEventsPath, [this](const httplib::Request& req, httplib::Response& res) {
    // A reconnecting page resumes after the last event it saw; a new one
    // starts with what is sent from now on, as a freshly loaded page would.
    auto next = std::make_shared<std::uint64_t>(events_.Next());
    if (std::string last = req.get_header_value("Last-Event-ID"); !last.empty()) {
      try {
        *next = std::stoull(last) + 1;
      } catch (const std::exception&) {
      }
    }
    auto first = std::make_shared<bool>(true);
    SetCommonHeaders(res);
    res.set_chunked_content_provider(
        "text/event-stream", [this, next, first](std::size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            *first = false;
            out = "retry: 500\n\n";
            return sink.write(out.data(), out.size());
          }
          auto batch = events_.WaitFrom(*next, 5s);
          if (events_.Closed()) return false;
          if (batch.empty()) {
            out = ": idle\n\n";  // finds a page that went away
          }
          for (const auto& item : batch) {
            out += fmt::format("id: {}\ndata: {}\n\n", item.seq, item.data);
            *next = item.seq + 1;
          }
          return sink.write(out.data(), out.size());
        });
  });

  http.Get(".*", [this, &assets](const httplib::Request& req, httplib::Response& res) {
    const shell::Asset* asset = assets.Find(req.path);
    if (asset == nullptr) {
      Refuse(res, 404, "not found");
      return;
    }
    SetCommonHeaders(res);
    std::string mime(shell::MimeTypeFor(asset->path));
    std::string_view bytes(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    if (asset->path == "/index.html") {
      // The page hands the token on to what it loads as a cookie of this
      // port only; scripts cannot read it.
      res.set_header("Set-Cookie", fmt::format("velmora-{}={}; Path=/; HttpOnly; SameSite=Strict",
                                               port_.load(), token_));
      res.set_header("Content-Security-Policy", kContentSecurityPolicy);
      res.set_content(InjectBridge(bytes), mime);
      return;
    }
    res.set_content(std::string(bytes), mime);
  });

  int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    state_ = State::kEnded;
    return Fail(Error("headless shell: cannot listen on 127.0.0.1"));
  }
  port_ = port;
  state_ = State::kRunning;
  if (options_.on_listening) options_.on_listening(Url());

  std::thread startup;
  if (options_.hooks.startup) startup = std::thread([this] { options_.hooks.startup(*this); });
  bool served = http.listen_after_bind();
  listen_ended_ = true;
  state_ = State::kEnded;
  events_.Close();
  if (startup.joinable()) startup.join();
  RunShutdownHook();
  if (!served) return Fail(Error("headless shell: the server failed"));
  return Ok();
}

void HttpShell::RunShutdownHook() {
  std::call_once(shutdown_once_, [this] {
    if (options_.hooks.shutdown) options_.hooks.shutdown(*this);
  });
}

void HttpShell::Stop() {
  // The event streams first: the server waits for its workers.
  events_.Close();
  // A quit that comes before the server has begun to listen would otherwise
  // be lost: the server ignores a stop until then.
  for (int i = 0; i < 5000 && !server_->http.is_running() && !listen_ended_.load(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  server_->http.stop();
}

void HttpShell::EmitEvent(std::string_view name, nlohmann::ordered_json args) {
  if (state_.load() != State::kRunning) return;
  json list = json::array();
  if (args.is_array()) {
    list = std::move(args);
  } else if (!args.is_null()) {
    list.push_back(std::move(args));
  }
  json event = json::object();
  event["name"] = std::string(name);
  event["args"] = std::move(list);
  events_.Push(bridge::ToWireText(event));
}

Result<std::string> HttpShell::AskQuestion(const app::Question& question) {
  if (state_.load() != State::kRunning) {
    return Fail(Error("question not asked: the shell is not running"));
  }
  Result<std::string> answer = Fail(Error("question dismissed"));
  if (options_.answer) {
    answer = options_.answer(question);
  } else if (!question.cancel_button.empty()) {
    answer = question.cancel_button;
  }
  Record(fmt::format("AskQuestion {} -> {}", question.title,
                     answer ? *answer : "(" + answer.error().Text() + ")"));
  return answer;
}

void HttpShell::ShowWindow() { Record("ShowWindow"); }
void HttpShell::HideWindow() { Record("HideWindow"); }
void HttpShell::RestoreWindow() { Record("RestoreWindow"); }
void HttpShell::MinimizeWindow() { Record("MinimizeWindow"); }
void HttpShell::RevealApp() { Record("RevealApp"); }

void HttpShell::QuitApp() {
  if (state_.load() != State::kRunning) return;
  Record("QuitApp");
  std::lock_guard lock(mu_);
  quit_tasks_.emplace_back([this] {
    bool keep = options_.hooks.before_close ? options_.hooks.before_close(*this) : false;
    if (keep) return;
    // The shutdown hook runs now, as the desktop shell runs it once its
    // loop ends: the server below waits for every call still answering
    // before it returns, and a long one must not hold up the quit.
    RunShutdownHook();
    Stop();
  });
}

Status HttpShell::OpenInBrowser(std::string_view url) {
  // Nothing leaves this machine in a test; the address is only noted.
  Record(fmt::format("OpenInBrowser {}", url));
  return Ok();
}

}  // namespace velmora::testing
