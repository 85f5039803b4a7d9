#pragma once

// Small text helpers for names and messages.

#include <string>
#include <string_view>

namespace velmora::manager {

// Removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);

// Unicode lower case of UTF-8 text; bytes that are not valid UTF-8 are kept.
std::string ToLower(std::string_view s);

}  // namespace velmora::manager
