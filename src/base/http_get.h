#pragma once

// One HTTP GET through libcurl, streamed to the caller: the head of the
// response goes to one handler, the body piece by piece to another. Only http
// and https are spoken; when redirects are followed (at most 10), they never
// lead from https to plain http. Each caller keeps its own error texts: the
// result says at which stage the exchange ended and why.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora {

struct HttpRequest {
  std::string url;
  // Header lines "Name: value", each replacing the client's own value;
  // "Name:" removes a header the client would otherwise send.
  std::vector<std::string> headers;
  // false: a redirect is the response (its Location comes back as
  // HttpResult::redirect_url), for callers that judge each hop themselves.
  bool follow_redirects = true;
  std::chrono::milliseconds total_timeout{0};    // whole exchange; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
  // A transfer that receives nothing (head or body) for this long fails with
  // "no data received for N s"; 0: no limit. Checked about once a second.
  std::chrono::milliseconds stall_timeout{0};
  // Offered content codings ("gzip"), decoded on arrival; empty: none offered.
  std::string accept_encoding;
  // Hosts reached directly whatever the proxy settings; empty: the environment's.
  std::string no_proxy;
};

// The head of the response handed to the caller.
struct HttpHead {
  long status = 0;
  int64_t content_length = -1;  // -1: not declared
  std::string content_range;    // raw value, empty when absent
  std::string location;         // empty when absent
  bool chunked = false;         // Transfer-Encoding names chunked
};

struct HttpResult {
  enum class Stage {
    kNotBuilt,    // the URL could not be used to build a request
    kNoResponse,  // no response arrived (connection, TLS, redirect, time-out)
    kBody,        // the response arrived but reading its body failed
    kDone,        // the response arrived and was read as far as wanted
  };
  Stage stage = Stage::kNotBuilt;
  HttpHead head;               // valid from kBody on
  std::optional<Error> error;  // set for kNotBuilt, kNoResponse and kBody
  bool timed_out = false;      // the failure was one of the time limits
  bool stalled = false;        // ... namely the stall limit
  std::string redirect_url;    // where an unfollowed redirect points, absolute
};

// Called once the response's head is in; false: do not read the body (the
// result is then kDone).
using HeadHandler = std::function<bool(const HttpHead&)>;
// Takes each piece of the body as it arrives; an error stops the transfer and
// comes back as the result's error (stage kBody).
using BodyHandler = std::function<Status(std::string_view)>;

// A client keeps its connections between requests (a redirect the caller
// follows itself then reuses the connection to the same server).
class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  HttpResult Get(const HttpRequest& request, const HeadHandler& on_head,
                 const BodyHandler& on_body);

 private:
  void* handle_ = nullptr;  // the libcurl easy handle, made on first use
};

// A single request on a client of its own.
HttpResult HttpGet(const HttpRequest& request, const HeadHandler& on_head,
                   const BodyHandler& on_body);

// The scheme of a URL in lower case; libcurl's reason when it does not parse.
Result<std::string> UrlScheme(const std::string& url);

// The path of a URL, percent-decoded; nothing when the URL does not parse.
std::optional<std::string> UrlPath(const std::string& url);

}  // namespace velmora
