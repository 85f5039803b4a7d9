#pragma once

// Text checks for instance names (trimming and case folding: base/text.h).

#include <string_view>

namespace velmora::manager {

// True when the text holds a line feed, a carriage return or a NUL byte:
// such a name could end a configuration line early.
bool HasLineBreakOrNul(std::string_view s);

}  // namespace velmora::manager
