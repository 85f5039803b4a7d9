#include "shell/url_safety.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace velmora::shell {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The characters a POSIX shell treats specially, and the blanks that separate
// words: none of them has any business in an address handed to an opener.
constexpr std::string_view kShellMetacharacters = "|&;<>()$`\\\"' ";

}  // namespace

bool IsSafeBrowserUrl(std::string_view url) {
  if (url.empty()) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;  // NUL and every other control character
    if (kShellMetacharacters.find(c) != std::string_view::npos) return false;
  }
  // Every "%" must start an escape of two hex digits.
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) return false;
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme_text = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme_text[0]))) return false;
  for (char c : scheme_text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  std::string scheme = Lower(scheme_text);
  static constexpr std::array<std::string_view, 6> kRefused = {"javascript", "vbscript", "data",
                                                               "file",       "ftp",      "ftps"};
  if (std::ranges::find(kRefused, scheme) != kRefused.end()) return false;

  if (scheme == "http" || scheme == "https") {
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && !after.starts_with(':')) return false;
      host = host.substr(0, close + 1);
      if (host.size() <= 2) return false;
      authority = after;
    } else if (auto port = host.rfind(':'); port != std::string_view::npos) {
      authority = host.substr(port);
      host = host.substr(0, port);
    } else {
      authority = {};
    }
    if (host.empty()) return false;
    if (authority.starts_with(':')) {
      std::string_view digits = authority.substr(1);
      if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    }
  }
  return true;
}

}  // namespace velmora::shell
