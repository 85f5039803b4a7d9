#pragma once

// A small HTTP server on 127.0.0.1 for tests (cpp-httplib underneath). It
// listens on a free port as soon as it is constructed, answers from a table
// of canned responses keyed by path, records every request, and stops (and
// joins its threads) in its destructor, also when a test fails.
//
//   velmora::testing::HttpServer server;
//   server.Serve("/manifest.json", {.status = 200, .body = R"({"version":1})"});
//   server.Serve("/slow", {.body = "x", .delay = std::chrono::seconds(2)});
//   server.Serve("/moved", {.status = 302, .headers = {{"Location", server.URL("/a")}}});
//   Fetch(server.URL("/manifest.json"));
//   server.Requests("/manifest.json")[0].Header("User-Agent");
//
// Paths without a response answer 404 with an empty body. A response may
// wait before its headers (delay) and may send its body in pieces with a pause
// between them (chunk_size, chunk_delay); the Content-Length is always the
// whole body's. Range requests on 200 responses are answered with 206/416 by
// cpp-httplib itself. Every wait ends early when the server stops.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

struct HttpResponse {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};        // before the response starts
  std::size_t chunk_size = 0;                // 0: the body in one piece
  std::chrono::milliseconds chunk_delay{0};  // pause before every piece but the first
};

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // as received

  // The first value of a header (names compared case-insensitively), or "".
  std::string Header(std::string_view name) const;
  // How many times the header was sent.
  std::size_t HeaderCount(std::string_view name) const;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string URL(std::string_view path = "") const;

  // Sets (or replaces) the response for GET, HEAD and POST of a path.
  void Serve(const std::string& path, HttpResponse response);

  // Every request so far, or those for one path, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;

  // Stops listening and ends pending waits; the destructor calls it.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::testing
