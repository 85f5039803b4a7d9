/*
 * UTF-8 helpers built on one strict decoder. DecodeRune rejects overlong, surrogate, out-of-range
 * and truncated sequences, and TrimSpace and ToLower both walk the text with it. ToLower lowers
 * code points with glibc's C.UTF-8 case tables and re-encodes them through Encode. Invalid bytes
 * never count as white space and are copied unchanged when lowering, while AsciiLower touches only
 * A to Z.
 */
#include "base/text.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace velmora {
namespace {

// Writes a code point as 1 to 4 UTF-8 bytes; é (0xE9) gives 0xC3 0xA9.
void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The case tables of glibc's C.UTF-8 locale, whatever the process locale is.
locale_t Utf8Locale() {
  // Made once, on first use, and never freed. If the locale is missing, newlocale yields null and
  // ToLower keeps non-ASCII letters as they are.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  char32_t r = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; 0xF4 is the
  // last lead byte that can stay within 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: 0xE0 0x80 0x80 decodes to 0, which is below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t rune = 0;
    const std::size_t n = DecodeRune(s, begin, rune);
    if (n == 0 || !IsSpace(rune)) break;
    begin += n;
  }
  std::size_t end = begin;
  // end moves past each rune or invalid byte that is not white space; for "a \xff " it ends after
  // the 0xff byte.
  for (std::size_t i = begin; i < s.size();) {
    char32_t rune = 0;
    const std::size_t n = DecodeRune(s, i, rune);
    const std::size_t step = n == 0 ? 1 : n;
    if (n == 0 || !IsSpace(rune)) end = i + step;
    i += step;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      Encode(lower, out);
    }
    i += n;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velmora
