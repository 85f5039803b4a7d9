#pragma once

// One HTTP GET through libcurl, streamed to the caller. Only http and https
// are spoken, and a redirect never leads from https to http.
//
// Kept small and separate so that it can merge with the engine downloader's
// transfer code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::updater {

struct HttpRequest {
  std::string url;
  // Header lines "Name: value", each replacing the client's own value;
  // "Name:" removes a header the client would otherwise send.
  std::vector<std::string> headers;
  std::chrono::milliseconds total_timeout{0};    // whole exchange; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
  // A transfer that receives nothing (head or body) for this long fails with
  // "no data received for N s"; 0: no limit. Checked about once a second.
  std::chrono::milliseconds stall_timeout{0};
};

// The head of the final response (redirects already followed).
struct HttpHead {
  long status = 0;
  int64_t content_length = -1;  // -1: not declared
  std::string content_range;    // raw value, empty when absent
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
};

// Called once the final response's head is in; false: do not read the body
// (the result is then kDone).
using HeadHandler = std::function<bool(const HttpHead&)>;
// Takes each piece of the body as it arrives; an error stops the transfer and
// comes back as the result's error (stage kBody).
using BodyHandler = std::function<Status(std::string_view)>;

HttpResult HttpGet(const HttpRequest& request, const HeadHandler& on_head,
                   const BodyHandler& on_body);

// The path of a URL, percent-decoded; nothing when the URL does not parse.
std::optional<std::string> UrlPath(const std::string& url);

}  // namespace velmora::updater
