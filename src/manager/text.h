#pragma once

// Small text helpers for names and messages.

#include <string>
#include <string_view>

namespace velmora::manager {

// Removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);

// Unicode lower case of UTF-8 text; bytes that are not valid UTF-8 are kept.
std::string ToLower(std::string_view s);

// True when the text holds a line feed, a carriage return or a NUL byte:
// such a name could end a configuration line early.
bool HasLineBreakOrNul(std::string_view s);

}  // namespace velmora::manager
