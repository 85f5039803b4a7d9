/*
 * Table tests of version cleaning, parsing and precedence: each case pairs an input with the
 * result the function must give, and each failure prints its input so the failing row is named.
 * The comparison tests call CompareSemVer in both orders, so every pair also requires
 * antisymmetry, and the chain test compares each element of an ordered list with every other.
 */
#include "updater/semver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::updater {
namespace {

// The rows require that surrounding whitespace, including no-break and ideographic spaces, is
// trimmed, then a leading v and then a leading V are each dropped once: "vV1.2.3" loses both,
// "Vv1.2.3" keeps its v, and a v later in the text stays.
TEST(CleanVersion, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3"},
      {"  v1.2.3\t\n", "1.2.3"},
      {"vV1.2.3", "1.2.3"},
      {"Vv1.2.3", "v1.2.3"},
      {"V1.2.3", "1.2.3"},
      {"vv1.2.3", "v1.2.3"},
      {"0.2.1-beta", "0.2.1-beta"},
      {"v", ""},
      {"   ", ""},
      {"", ""},
      {"\xC2\xA0v2.0\xE3\x80\x80", "2.0"},  // no-break and ideographic spaces
      {"1.0 v", "1.0 v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanVersion(c.in), c.want) << "input: [" << c.in << "]";
  }
}

// Missing or non-numeric parts read as 0, leading zeros go, a fourth part and +build are dropped,
// and a part too large for int64_t becomes 0; pre-release identifiers split on dots and keep empty
// ones, while a bare trailing dash yields none.
TEST(ParseSemVer, Table) {
  struct Case {
    std::string in;
    int64_t major, minor, patch;
    std::vector<std::string> pre;
  };
  const std::vector<Case> cases = {
      {"1.2.3", 1, 2, 3, {}},
      {"v1.2", 1, 2, 0, {}},
      {"01.002.3", 1, 2, 3, {}},
      {"1.2.3.4", 1, 2, 3, {}},
      {"x.y.z", 0, 0, 0, {}},
      {"1.x.3", 1, 0, 3, {}},
      {"1.2.3+build.7", 1, 2, 3, {}},
      {"1.2.3-rc.1+build-5", 1, 2, 3, {"rc", "1"}},
      {"1.0.0-", 1, 0, 0, {}},
      {"1.0.0-a..b", 1, 0, 0, {"a", "", "b"}},
      {"1.0.0-x-y.-3", 1, 0, 0, {"x-y", "-3"}},
      {"99999999999999999999.1.1", 0, 1, 1, {}},
      {"", 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SemVer v = parseSemVer(c.in);
    EXPECT_EQ(v.major, c.major) << c.in;
    EXPECT_EQ(v.minor, c.minor) << c.in;
    EXPECT_EQ(v.patch, c.patch) << c.in;
    EXPECT_EQ(v.pre, c.pre) << c.in;
  }
}

TEST(CompareSemVer, PrecedenceChainIsStrictlyIncreasing) {
  const std::vector<std::string> chain = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      // The expected sign follows position: chain[4] "1.0.0-beta.2" against chain[5]
      // "1.0.0-beta.11" wants -1, so numeric identifiers compare as numbers, not as text.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareSemVer(chain[i], chain[j]), want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(CompareSemVer, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      // equal pairs
      {"1.2", "1.2.0", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {" v1.2.3", "V1.2.3", 0},
      {"1.0.0-rc.01", "1.0.0-rc.1", 0},
      {"1.0.0-", "1.0.0", 0},
      {"x.y.z", "0.0.0", 0},
      {"Vv1.2.3", "0.2.3", 0},  // "v1" is not a number
      {"1.0.0-a..b", "1.0.0-a..b", 0},
      // ordered pairs
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.1", "1.0.0", 1},
      {"1.0.0-Beta", "1.0.0-alpha", -1},  // ASCII: upper case first
      {"0.2.1", "0.2.1-beta", 1},
      {"0.3.0", "0.2.1-beta", 1},
      {"1.0.0-alpha", "1.0.0-alpha.0", -1},
      {"1.0.0-1", "1.0.0-a", -1},  // numeric below alphanumeric
      {"1.0.0-a", "1.0.0-1", 1},
      {"1.0.0--2", "1.0.0--1", -1},                  // signed numeric identifiers
      {"1.0.0-abc", "1.0.0-ab", 1},                  // a prefix ranks lower
      {"1.0.0-a..b", "1.0.0-a.0.b", 1},              // an empty identifier is alphanumeric
      {"1.0.0-99999999999999999999", "1.0.0-5", 1},  // too large: alphanumeric
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareSemVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareSemVer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace velmora::updater
