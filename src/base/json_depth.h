#pragma once

// JSON from outside the process (the page's bridge messages, release
// manifests, the update check) is read in two steps: first a pass that
// builds nothing and only counts how deep arrays and objects nest, then the
// real parse. A value thousands of levels deep would otherwise be built and
// then copied or printed recursively, and run the stack out.

#include <cstddef>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora {

// The deepest nesting taken: `{"a":[1]}` is two levels deep.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Called for each member of a top-level object whose value is a string or a
// number, as soon as it is read: what came before a refusal is still known.
using TopScalarFunc = std::function<void(std::string_view key, const nlohmann::ordered_json&)>;

// Fails with "JSON nested deeper than 64 levels" when an array or object
// lies deeper than kMaxJsonDepth, stopping there. Text that is not JSON
// passes: the parse that follows reports it in its own words. Only the first
// JSON value of the text is read.
Status CheckJsonDepth(std::string_view text, const TopScalarFunc& on_top_scalar = nullptr);

}  // namespace velmora
