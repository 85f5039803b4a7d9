#pragma once

// Small text helpers shared by the updater's files.

#include <string>
#include <string_view>

namespace velmora::updater {

// Removes Unicode white space (UTF-8) at both ends.
std::string_view TrimSpace(std::string_view s);

// True when s is empty or only white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// ASCII lower case.
std::string ToLower(std::string_view s);

bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace velmora::updater
