#pragma once

// Small helpers for UTF-8 text: names typed by the user, values read from
// manifests, file names and digests.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII)
// and its code point in `rune`; 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and truncated sequences included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& rune);

// `s` without the Unicode white space at both ends; a view into `s`. Bytes
// that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// True when `s` is empty or only white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Unicode lower case of UTF-8 text, whatever the process locale; bytes that
// are not valid UTF-8 are kept.
std::string ToLower(std::string_view s);

// Lower case of the ASCII letters only, for protocol text: header names, URL
// suffixes, hexadecimal digests.
std::string AsciiLower(std::string_view s);

}  // namespace velmora
