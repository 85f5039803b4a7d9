#pragma once

// Version texts of the application: cleaning and Semantic Versioning 2.0.0
// precedence, with the leniencies the release manifest needs (a leading "v",
// missing or non-numeric parts read as 0). None of these ever fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updater {

struct SemVer {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  // Dot-separated pre-release identifiers; empty identifiers are kept.
  std::vector<std::string> pre;
};

// Trims white space at both ends, then drops one leading "v", then one
// leading "V" (so "vV1.2" gives "1.2" but "Vv1.2" gives "v1.2").
std::string cleanVersion(std::string_view version);

SemVer parseSemVer(std::string_view version);

// 1 when a has higher precedence than b, -1 when lower, 0 when equal.
int CompareSemVer(std::string_view a, std::string_view b);

}  // namespace velmora::updater
