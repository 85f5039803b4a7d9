/*
 * Table tests for three download helpers: which URLs count as direct package links, how a local
 * file name is built from a URL, a version and a platform, and how a file's SHA-256 is checked
 * against an expected hex digest. Hostile URLs and versions show that only letters, digits, '.',
 * '_' and '-' reach the name.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater/download.h"

namespace velmora::updater {
namespace {

TEST(IsDirectDownloadURL, Table) {
  struct Case {
    std::string url;
    bool want;
  };
  // A URL counts as direct only when its path ends in .dmg, .exe, .zip, .tar.gz or .pkg, in any
  // letter case. A .tgz ending does not count, and a query or fragment after the extension turns
  // the answer to false.
  const std::vector<Case> cases = {
      {"https://h/r/Velmora-0.3.0.dmg", true},
      {"https://h/r/Velmora-0.3.0.DMG", true},
      {"https://h/r/v.exe", true},
      {"https://h/r/v.zip", true},
      {"https://h/r/v.TAR.GZ", true},
      {"https://h/r/v.pkg", true},
      {"https://h/r/v.tgz", false},
      {"https://h/r/v.DMG?x=1", false},
      {"https://h/r/v.dmg#frag", false},
      {"https://h/releases", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDirectDownloadURL(c.url), c.want) << c.url;
}

TEST(ResolveFileName, Table) {
  struct Case {
    std::string url, version, want;
  };
  // Velmora-0.3.0-arm64.dmg is kept as it stands, while latest.dmg becomes
  // velmora-0.3.0-latest.dmg. A query, a bare host, notes.html or a non-URL falls back to
  // velmora-0.3.0-linux-amd64.tar.gz, with the platform taken from the third argument.
  const std::vector<Case> cases = {
      {"https://h/releases/Velmora-0.3.0-arm64.dmg", "0.3.0", "Velmora-0.3.0-arm64.dmg"},
      {"https://h/releases/VELMORA-0.3.0-BETA.tar.gz", "0.3.0-beta", "VELMORA-0.3.0-BETA.tar.gz"},
      {"https://h/latest.dmg", "0.3.0", "velmora-0.3.0-latest.dmg"},
      {"https://h/get?file=x.dmg", "0.3.0", "velmora-0.3.0-linux-amd64.tar.gz"},
      {"https://h/", "0.3.0", "velmora-0.3.0-linux-amd64.tar.gz"},
      {"https://h", "0.3.0", "velmora-0.3.0-linux-amd64.tar.gz"},
      {"https://h/releases/notes.html", "0.3.0", "velmora-0.3.0-linux-amd64.tar.gz"},
      {"not a url", "0.3.0", "velmora-0.3.0-linux-amd64.tar.gz"},
      // Decoded like a path, then only letters, digits, '.', '_' and '-' stay.
      {"https://h/dl/Velmora%20Setup%200.3.0.tar.gz", "0.3.0", "Velmora_Setup_0.3.0.tar.gz"},
      {"https://h/a%2F..%2Fevil.tar.gz", "0.3.0", "velmora-0.3.0-evil.tar.gz"},
      {"https://h/latest.tar.gz", "0.3.0/../x", "velmora-0.3.0_.._x-latest.tar.gz"},
      {"https://h/%24%28id%29%60x%60%22.tar.gz", "1", "velmora-1-__id__x__.tar.gz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveFileName(c.url, c.version, "linux-amd64"), c.want) << c.url;
  }
}

TEST(ResolveFileName, NeverLeavesUnsafeCharacters) {
  for (std::string url : {"https://h/a\"b$(id)`x`.tar.gz", "https://h/a b;c|d&e.tar.gz",
                          "https://h/x\\y.tar.gz", "https://h/%0Anew%0Aline.tar.gz"}) {
    std::string name = resolveFileName(url, "0.3.0 $(x)", "linux-amd64");
    for (char c : name) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')
          << url << " -> " << name;
    }
    // The extension survives the filtering for every hostile URL.
    EXPECT_TRUE(name.ends_with(".tar.gz")) << name;
  }
}

class VerifyFileSHA256Test : public ::testing::Test {
 protected:
  // Each test starts with a fresh file named pkg in its own temporary folder, holding the three
  // bytes abc.
  void SetUp() override { std::ofstream(path_) << "abc"; }
  testing::TempDir dir_;
  std::string path_ = dir_.Sub("pkg");
  const std::string abc_ = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
};

TEST_F(VerifyFileSHA256Test, AcceptsAnyLetterCaseAndSurroundingSpace) {
  EXPECT_TRUE(verifyFileSHA256(path_, abc_));
  std::string upper = abc_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verifyFileSHA256(path_, upper));
  EXPECT_TRUE(verifyFileSHA256(path_, " \t" + upper + "\n"));
}

TEST_F(VerifyFileSHA256Test, MismatchNamesBothDigests) {
  Status st = verifyFileSHA256(path_, " 00ff ");
  ASSERT_FALSE(st);
  // The expected digest appears exactly as passed, spaces included, while the computed one is
  // lowercase hex.
  EXPECT_EQ(st.error().Text(), "checksum mismatch: expected  00ff , got " + abc_);
}

TEST_F(VerifyFileSHA256Test, MissingFileIsTheOpenFailure) {
  Status st = verifyFileSHA256(dir_.Sub("none"), abc_);
  ASSERT_FALSE(st);
  // An unopenable file yields the open error naming the path, not a mismatch.
  EXPECT_EQ(st.error().Text(), "open " + dir_.Sub("none") + ": no such file or directory");
}

}  // namespace
}  // namespace velmora::updater
