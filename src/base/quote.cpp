#include "base/quote.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmora {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Unnamed control bytes and DEL become \xHH: 0x1B gives \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t len = DecodeRune(s, i, rune);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Only the lead byte is escaped and the following bytes are read again, so a valid sequence
      // after a stray byte stays whole.
      ++i;
    } else if (rune < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

}  // namespace velmora
