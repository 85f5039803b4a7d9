#include "shell/url_safety.h"

#include <algorithm>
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

  // Web pages only: every other scheme hands the address to some other
  // program of the desktop's choosing (a file manager, a package installer,
  // a network share).
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = Lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;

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
  return true;
}

}  // namespace velmora::shell
