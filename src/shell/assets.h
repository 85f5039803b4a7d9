#pragma once

// The front-end files built into the executable, looked up by the path of a
// velmora://app/ address.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::shell {

inline constexpr std::string_view kAppScheme = "velmora";
// The page's own origin; everything the page loads comes from here.
inline constexpr std::string_view kAppOrigin = "velmora://app";
inline constexpr std::string_view kAppStartUrl = "velmora://app/";

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js", ...
  std::span<const unsigned char> bytes;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}
  // The file at `path` ("/" means "/index.html"), or null.
  const Asset* Find(std::string_view path) const;
  std::size_t size() const { return assets_.size(); }

 private:
  std::span<const Asset> assets_;
};

// The table the build embedded: frontend/dist, or a small stand-in page when
// the front end was not built.
const AssetTable& FrontendAssets();
// True when the build found no built front end and embedded the stand-in.
bool FrontendIsPlaceholder();

// The asset path of an address of our origin ("velmora://app/a/b.js?x" ->
// "/a/b.js", percent escapes decoded); nothing for any other address.
std::optional<std::string> AssetPathFromUrl(std::string_view url);

// True for an address of our origin (the page and everything it loads).
bool IsAppUrl(std::string_view url);

// The Content-Type for a file name, by its extension.
std::string_view MimeTypeFor(std::string_view path);

}  // namespace velmora::shell
