#include "bridge/wire.h"

#include <optional>
#include <utility>

#include "base/json_depth.h"
#include "base/json_parse.h"
#include "base/memory_trim.h"

namespace velmora::bridge {

using json = nlohmann::ordered_json;

Result<Request> ParseRequest(std::string_view text, json* id_out) {
  // A message nested too deep is refused before it is built; an id read
  // before the refusal still lets the page match the answer.
  json early_id;
  Status depth = CheckJsonDepth(text, [&](std::string_view key, const json& value) {
    if (key == "id") early_id = value;
  });
  if (!depth) {
    if (id_out != nullptr) *id_out = early_id;
    return Fail(Wrap("malformed bridge message: ", depth.error()));
  }

  std::optional<json> parsed = ParseOrderedJson(text);
  if (!parsed) return Fail(Error("malformed bridge message: not JSON"));
  json& message = *parsed;
  if (!message.is_object()) return Fail(Error("malformed bridge message: not an object"));

  Request request;
  auto id = message.find("id");
  if (id == message.end() || !(id->is_number() || id->is_string())) {
    return Fail(Error("malformed bridge message: missing id"));
  }
  request.id = *id;
  if (id_out != nullptr) *id_out = *id;

  auto method = message.find("method");
  if (method == message.end() || !method->is_string() ||
      method->get_ref<const std::string&>().empty()) {
    return Fail(Error("malformed bridge message: missing method name"));
  }
  request.method = method->get<std::string>();

  auto args = message.find("args");
  if (args == message.end()) {
    request.args = json::array();
  } else if (args->is_array()) {
    request.args = std::move(*args);
  } else {
    return Fail(Errorf("{}: arguments must be an array", request.method));
  }
  return request;
}

json MakeReply(const json& id, const Result<json>& outcome) {
  json reply = json::object();
  reply["id"] = id;
  if (outcome) {
    reply["result"] = *outcome;
  } else {
    reply["error"] = outcome.error().Text();
  }
  return reply;
}

namespace {

std::string Answer(const Registry& registry, std::string_view text) {
  json id;
  auto request = ParseRequest(text, &id);
  if (!request) return ToWireText(MakeReply(id, Fail(std::move(request.error()))));
  return ToWireText(MakeReply(request->id, registry.Call(request->method, request->args)));
}

}  // namespace

std::string HandleMessage(const Registry& registry, std::string_view text) {
  std::string reply = Answer(registry, text);
  // What a big message was read into is free by now, but the allocator
  // would keep it for later, in the arena of whichever thread ran the call.
  if (text.size() >= kReleaseMemoryAfterBytes || reply.size() >= kReleaseMemoryAfterBytes) {
    ReleaseFreeMemory();
  }
  return reply;
}

std::string ToWireText(const json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

std::string EventScript(std::string_view name, const json& args) {
  json list = json::array();
  if (args.is_array()) {
    list = args;
  } else if (!args.is_null()) {
    list.push_back(args);
  }
  // JSON text is a valid JavaScript expression (U+2028 and U+2029 included
  // since ES2019), so it goes in as it is.
  return "window.velmora.__emit(" + ToWireText(json(std::string(name))) + ", " + ToWireText(list) +
         ");";
}

}  // namespace velmora::bridge
