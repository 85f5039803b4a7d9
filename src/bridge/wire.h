#pragma once

// The bridge's messages as text. The page sends
//   {"id": n, "method": "Name", "args": [...]}
// and gets back {"id": n, "result": ...} or {"id": n, "error": "text"}; the
// backend sends events as a call of window.velmora.__emit(name, [args...]).
// MakeReply is the one place where a backend error becomes the page's text.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/registry.h"

namespace velmora::bridge {

struct Request {
  nlohmann::ordered_json id;  // a number or a string, echoed in the reply
  std::string method;
  nlohmann::ordered_json args;  // an array
};

// Parses one message from the page. On failure `id` (when the message had a
// usable one) is still set so that the page can match the rejection. A
// message nested deeper than kMaxJsonDepth (base/json_depth.h) is refused
// unbuilt: "malformed bridge message: JSON nested deeper than 64 levels".
Result<Request> ParseRequest(std::string_view text, nlohmann::ordered_json* id = nullptr);

nlohmann::ordered_json MakeReply(const nlohmann::ordered_json& id,
                                 const Result<nlohmann::ordered_json>& outcome);

// Parses, runs and answers one message; returns the reply's text. After a
// message or reply of kReleaseMemoryAfterBytes or more, the memory it took
// goes back to the system (base/memory_trim.h).
std::string HandleMessage(const Registry& registry, std::string_view text);

// JSON text safe to hand to the page: invalid UTF-8 in strings (a log line,
// say) becomes U+FFFD instead of failing the whole reply.
std::string ToWireText(const nlohmann::ordered_json& value);

// The script that delivers one event to the page's listeners.
std::string EventScript(std::string_view name, const nlohmann::ordered_json& args);

}  // namespace velmora::bridge
