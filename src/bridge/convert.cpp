/*
 * Helpers behind FromJsonArg's error messages: one names a JSON value's kind the way the page
 * would, the other strips nlohmann's exception tag so the page sees only the reason.
 */
#include "bridge/convert.h"

namespace velmora::bridge::detail {

std::string_view DescribeJsonType(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "null";
    case nlohmann::ordered_json::value_t::boolean:
      return "a boolean";
    case nlohmann::ordered_json::value_t::string:
      return "a string";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return "a number";
    case nlohmann::ordered_json::value_t::array:
      return "an array";
    case nlohmann::ordered_json::value_t::object:
      return "an object";
    // Any kind not listed above, such as nlohmann's binary or discarded values.
    default:
      return "an unknown value";
  }
}

std::string CleanJsonError(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    // "[json.exception.type_error.302] type must be string" becomes "type must be string"; text
    // without a closing "] " is kept whole.
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace velmora::bridge::detail
