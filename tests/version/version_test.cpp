/*
 * Tests of the process-wide version string and what is derived from it (product version, user
 * agent, distribution headers), and of the three ways a version is loaded: from project-file text,
 * from project files in nearby folders and from the embedded copy of the repository's project
 * file. Set changes state that every test shares, so the fixture saves the version before each
 * test and puts it back after.
 */
#include "version/version.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::version {
namespace {

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Version(); }
  void TearDown() override { Set(saved_); }
  std::string saved_;
};

// The product version drops one leading v, then one V, and cuts at the first dash but keeps build
// metadata: "1.0-rc.1-x" gives "1.0" and "-beta" gives an empty string, while Version() still
// returns the raw text.
TEST_F(VersionTest, ProductVersionAndUserAgent) {
  const struct {
    const char* raw;
    const char* product;
  } cases[] = {
      {"0.2.1-beta", "0.2.1"},
      {"v1.4.0", "1.4.0"},
      {"vV1.0", "1.0"},
      {"Vv1.0", "v1.0"},
      {"1.0.0+build.5", "1.0.0+build.5"},
      {"-beta", ""},
      {"vv2.0", "v2.0"},
      {"1.0-rc.1-x", "1.0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Set(c.raw);
    EXPECT_EQ(Version(), c.raw);
    EXPECT_EQ(ProductVersion(), c.product) << c.raw;
    EXPECT_EQ(UserAgent(), std::string("VelMora/") + c.product) << c.raw;
  }
}

TEST_F(VersionTest, DistributionHeadersInOrder) {
  Set("0.2.1-beta");
  auto headers = DistributionHeaders();
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"User-Agent", "VelMora/0.2.1"}));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"X-VelMora-Client", "desktop-app"}));
  EXPECT_EQ(headers[2].first, "Origin");
  EXPECT_EQ(headers[2].second, WebOrigin());
  EXPECT_TRUE(WebOrigin().starts_with("http")) << WebOrigin();
}

// Only a string at info.productVersion counts; another type, a top-level key, a non-object,
// unbalanced braces or empty text all give an empty string.
TEST_F(VersionTest, ReadsOnlyInfoProductVersion) {
  const struct {
    const char* text;
    const char* version;
  } cases[] = {
      {R"({"info":{"productVersion":"1.2.3"}})", "1.2.3"},
      {R"({"name":"x","info":{"productName":"X","productVersion":"2.0.0-rc.1","n":[1]}})",
       "2.0.0-rc.1"},
      {R"({"info":{"productVersion":""}})", ""},
      {R"({"info":{"productVersion":7}})", ""},
      {R"({"info":{"productVersion":null}})", ""},
      {R"({"info":"1.0"})", ""},
      {R"({"productVersion":"1.0"})", ""},
      {R"([1,2])", ""},
      {R"({"info":{"productVersion":"1.0"})", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductVersionFromProjectFile(c.text), c.version) << c.text;
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The folders are tried from cwd upwards; a missing file, malformed JSON or an empty version moves
// on to the next, and finding none leaves the version as it was.
TEST_F(VersionTest, DiskStepTriesThreeFoldersInOrder) {
  velmora::testing::TempDir tmp;
  const auto top = tmp.path();  // ../..
  const auto mid = top / "b";   // ..
  const auto cwd = mid / "c";
  std::filesystem::create_directories(cwd);

  Set("untouched");
  LoadFromDisk(cwd);  // no file anywhere
  EXPECT_EQ(Version(), "untouched");

  WriteFile(top / "project.json", R"({"info":{"productVersion":"3.0.0"}})");
  WriteFile(mid / "project.json", R"({"info":{"productVersion":""}})");  // empty: go on
  WriteFile(cwd / "project.json", "{ not json");                         // malformed: go on
  LoadFromDisk(cwd);
  EXPECT_EQ(Version(), "3.0.0");

  // Once the middle folder has a version it wins over the top folder, and the later write at cwd
  // wins over both.
  WriteFile(mid / "project.json", R"({"info":{"productVersion":"2.0.0"}})");
  LoadFromDisk(cwd);
  EXPECT_EQ(Version(), "2.0.0");

  WriteFile(cwd / "project.json", R"({"info":{"productVersion":"1.0.0"}})");
  LoadFromDisk(cwd);
  EXPECT_EQ(Version(), "1.0.0");
}

TEST_F(VersionTest, EmbeddedCopyWinsWhenItHasAVersion) {
  Set("9.9.9-disk");
  ApplyProjectFile(R"({"info":{"productVersion":""}})");
  EXPECT_EQ(Version(), "9.9.9-disk");
  ApplyProjectFile("garbage");
  EXPECT_EQ(Version(), "9.9.9-disk");
  ApplyProjectFile(R"({"info":{"productVersion":"4.5.6-beta"}})");
  EXPECT_EQ(Version(), "4.5.6-beta");

  // The embedded bytes are the repository's project file.
  std::ifstream in(std::filesystem::path(VELMORA_SOURCE_DIR) / "project.json", std::ios::binary);
  std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(EmbeddedProjectFile(), on_disk);
  ApplyEmbedded();
  // Version() must equal both the repository file's version and kDefaultVersion, so those two have
  // to be kept the same.
  EXPECT_EQ(Version(), ProductVersionFromProjectFile(on_disk));
  EXPECT_EQ(Version(), kDefaultVersion);
}

}  // namespace
}  // namespace velmora::version
