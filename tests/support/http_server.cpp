/*
 * Runs a loopback HTTP server on a background thread: every GET and POST reaches Impl::Handle,
 * which logs the request, finds a canned response by exact path and sends it, possibly after a
 * delay or in paced pieces. One mutex guards the response table, the request log and the stopped
 * flag. Stop sets the flag and wakes every pending wait before it stops the server and joins the
 * listen thread, so slow responses end instead of holding up the shutdown.
 */
#include "support/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace velmora::testing {
namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& kv) { return EqualFold(kv.first, name); }));
}

struct HttpServer::Impl {
  httplib::Server server;
  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::map<std::string, HttpResponse> responses;
  std::vector<RecordedRequest> requests;

  // Waits for d or until the server stops; false when it stopped.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for yields the predicate, which is true once stopped is set, so the negation is true
    // only when the full delay passed.
    return !stopped_cv.wait_for(lock, d, [this] { return stopped; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // The query is rebuilt from the parsed parameters joined by '&', in the order req.params holds
    // them and without re-encoding.
    for (const auto& [k, v] : req.params) {
      if (!rec.query.empty()) rec.query += '&';
      rec.query += k + "=" + v;
    }
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(k, v);
    }
    // The lock covers only logging and the lookup; the waits below run unlocked, so Serve,
    // Requests and Stop stay responsive.
    HttpResponse canned;
    bool found = false;
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(rec));
      if (auto it = responses.find(req.path); it != responses.end()) {
        canned = it->second;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      return;
    }
    // A delay cut short by Stop answers 503.
    if (canned.delay.count() > 0 && !Wait(canned.delay)) {
      res.status = 503;
      return;
    }
    // cpp-httplib answers ranges itself only while the status is left unset.
    if (canned.status != 200) res.status = canned.status;
    for (const auto& [k, v] : canned.headers) res.set_header(k, v);
    if (canned.chunk_size == 0) {
      res.set_content(canned.body, canned.content_type);
      return;
    }
    // The provider runs after Handle returns, so the body is shared into the lambda to outlive
    // this frame.
    auto body = std::make_shared<std::string>(std::move(canned.body));
    const std::size_t chunk = canned.chunk_size;
    const auto pause = canned.chunk_delay;
    res.set_content_provider(
        body->size(), canned.content_type,
        [this, body, chunk, pause](size_t offset, size_t length, httplib::DataSink& sink) {
          // Later pieces wait chunk_delay first, and a pause cut short aborts the response; a
          // 10-byte body with chunk 4 goes out as 4, 4 and 2 bytes.
          if (offset > 0 && pause.count() > 0 && !Wait(pause)) return false;
          const std::size_t n = std::min({chunk, length, body->size() - offset});
          return sink.write(body->data() + offset, n);
        });
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  // One request per connection: a stop never waits for idle keep-alive peers.
  impl_->server.set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res);
  };
  // The pattern .* routes every path to Handle, which itself answers 404 for unknown paths.
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind 127.0.0.1");
  // Connections queue on the bound socket until the loop below accepts them.
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // A stop before the loop runs would be lost; wait until it does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->stopped_cv.notify_all();
  impl_->server.stop();
  // The joinable check makes a second Stop, such as the destructor's after an explicit one, skip
  // the join.
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::Serve(const std::string& path, HttpResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->responses[path] = std::move(response);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Matches the path alone, so requests that differ only in their query all match.
std::vector<RecordedRequest> HttpServer::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace velmora::testing
