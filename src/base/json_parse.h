#pragma once

// JSON text from outside the process read into an insertion-ordered value
// in time that grows with the text. nlohmann's own parse into ordered_json
// looks through every earlier member of an object for each new key, so one
// object of n members costs n²/2 key comparisons: a 3 MB bridge message with
// 100,000 members took 25 s. Here an object that grows wide gets an index of
// its keys, and the value built is the one nlohmann's parse gives: members in
// the order of the text, a repeated key keeping its first place and taking
// its last value.
//
// The depth is the caller's to judge first (base/json_depth.h): the value
// built, like nlohmann's, is copied and destroyed recursively.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// The one JSON value the text holds, or nothing when it is not exactly one
// JSON value (text after the value counts as an error).
std::optional<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

}  // namespace velmora
