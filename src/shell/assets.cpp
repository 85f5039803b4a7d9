#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velmora::shell {

namespace {

// Returns the value of one hex digit in either letter case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

const Asset* AssetTable::Find(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : assets_) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

bool IsAppUrl(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  std::string_view rest = url.substr(kAppOrigin.size());
  // "velmora://app" itself, or followed by a path, query or fragment; not
  // "velmora://apple/" nor "velmora://app:80/".
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> AssetPathFromUrl(std::string_view url) {
  if (!IsAppUrl(url)) return std::nullopt;
  std::string_view rest = url.substr(kAppOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // An escape needs two more characters, so a "%4" at the end refuses the whole address rather
    // than being kept as literal text.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = HexValue(rest[i + 1]);
    int lo = HexValue(rest[i + 2]);
    // "%00" is refused, so no decoded path contains a NUL byte; every other escape, "%2F"
    // included, decodes to its byte.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (path.empty()) path.push_back('/');
  return path;
}

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Lowercased so that "/App.MIN.JS" finds ".js". Only the last dot of the last segment counts, so
  // "/a.b/c" has no extension and gets application/octet-stream.
  std::string ext(name.substr(dot));
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace velmora::shell
