/*
 * Turns lenient version texts into a major, minor and patch number plus a list of pre-release
 * identifiers, and ranks two texts by Semantic Versioning precedence. cleanVersion trims white
 * space and strips the leading letter. parseSemVer cleans the text, drops any build part after
 * "+", splits the pre-release part off at the first "-", and reads up to three dot-separated
 * numbers. CompareSemVer parses both sides, compares the three numbers in order, and only on a tie
 * compares the pre-release lists. Nothing is shared between calls.
 */
#include "updater/semver.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace velmora::updater {
namespace {

// The whole text as a signed 64-bit decimal (optional "-", then digits,
// leading zeros allowed), or nothing.
std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value, 10);
  // Empty text, a value out of 64-bit range (result_out_of_range) and any trailing byte, as in
  // "12a", all give nothing. from_chars itself refuses a leading "+" or white space, but it
  // accepts a leading "-".
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Empty pieces are kept, so "1..2" gives "1", "", "2", and an empty text gives one empty piece
// rather than none.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Callers test for inequality first, so equal values never reach this; a < b gives -1.
int Sign(int64_t a, int64_t b) { return a > b ? 1 : -1; }

}  // namespace

std::string cleanVersion(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  return std::string(v);
}

SemVer parseSemVer(std::string_view version) {
  const std::string cleaned = cleanVersion(version);
  std::string_view v = cleaned;
  // Build metadata plays no part in precedence: "1.2.3+build.5" is read as "1.2.3", and
  // "1.0-beta+x" keeps "beta" as its pre-release.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);

  SemVer out;
  std::string_view core = v;
  // Only the first "-" splits, so "1.0-a-b" has the single identifier "a-b". A trailing "-" leaves
  // pre empty, which makes "1.0-" rank equal to "1.0".
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    std::string_view pre = v.substr(dash + 1);
    if (!pre.empty()) out.pre = Split(pre, '.');
  }

  // A part that is not a plain decimal (a sign included) reads as 0; so does
  // one too large for 64 bits.
  auto number = [](const std::string& part) -> int64_t {
    // ParseInt64 would accept "-5" as a number, so the sign is refused here first.
    if (part.empty() || part.front() == '-') return 0;
    return ParseInt64(part).value_or(0);
  };
  std::vector<std::string> parts = Split(core, '.');
  if (!parts.empty()) out.major = number(parts[0]);
  if (parts.size() > 1) out.minor = number(parts[1]);
  if (parts.size() > 2) out.patch = number(parts[2]);
  return out;
}

int CompareSemVer(std::string_view a, std::string_view b) {
  const SemVer va = parseSemVer(a);
  const SemVer vb = parseSemVer(b);
  if (va.major != vb.major) return Sign(va.major, vb.major);
  if (va.minor != vb.minor) return Sign(va.minor, vb.minor);
  if (va.patch != vb.patch) return Sign(va.patch, vb.patch);

  if (va.pre.empty() && vb.pre.empty()) return 0;
  // A release ranks above its own pre-releases.
  if (va.pre.empty()) return 1;
  if (vb.pre.empty()) return -1;

  // When one list is a prefix of the other, the shorter one ranks lower: "1.0-rc" < "1.0-rc.1".
  const size_t n = std::max(va.pre.size(), vb.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (i >= va.pre.size()) return -1;
    if (i >= vb.pre.size()) return 1;
    const std::string& ia = va.pre[i];
    const std::string& ib = vb.pre[i];
    std::optional<int64_t> na = ParseInt64(ia);
    std::optional<int64_t> nb = ParseInt64(ib);
    // Numeric identifiers are compared by value, so "rc.2" < "rc.10", although as text "10" sorts
    // before "2". ParseInt64 also counts "01" and "-1" as numeric here.
    if (na && nb) {
      if (*na != *nb) return Sign(*na, *nb);
      continue;
    }
    // Numeric identifiers rank below alphanumeric ones.
    if (na) return -1;
    if (nb) return 1;
    // Two alphanumeric identifiers compare byte by byte, so "alpha" < "beta", and "Beta" < "alpha"
    // because upper-case bytes are lower.
    if (ia != ib) return ia > ib ? 1 : -1;
  }
  // Every identifier matched and both lists have the same length.
  return 0;
}

}  // namespace velmora::updater
