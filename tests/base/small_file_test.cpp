#include "base/small_file.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/planted_files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using velmora::testing::Planted;

constexpr auto kLimit = std::chrono::seconds(10);

TEST(ReadSmallFile, ReadsARegularFileUpToTheLimit) {
  velmora::testing::TempDir tmp;
  const struct {
    const char* label;
    std::string content;
    std::size_t limit;
    std::string error;  // "" when the content is read
  } cases[] = {
      {"pid", "4242\n/data\n", 4096, ""},
      {"empty", "", 4096, ""},
      {"exactly_the_limit", std::string(16, 'x'), 16, ""},
      {"one_byte_over", std::string(17, 'x'), 16, "read PATH: larger than 16 bytes"},
      {"binary", std::string("a\0b\n", 4), 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = tmp.Sub(c.label);
    std::ofstream(path, std::ios::binary) << c.content;
    Result<std::string> got = ReadSmallFile(path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      std::string want = c.error;
      want.replace(want.find("PATH"), 4, path);
      EXPECT_EQ(got.error().Text(), want);
    }
  }
}

TEST(ReadSmallFile, AMissingFileIsAnErrorThatSaysSo) {
  velmora::testing::TempDir tmp;
  Result<std::string> got = ReadSmallFile(tmp.Sub("none"), 4096);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().SysErrno(), ENOENT);
  EXPECT_EQ(got.error().Text(), "open " + tmp.Sub("none") + ": no such file or directory");
}

// Nothing in the file's place can make the read wait or take more than the
// limit: what is not a regular file of bounded size is refused at once.
TEST(ReadSmallFile, RefusesWhatIsNotASmallRegularFileWithoutBlocking) {
  for (Planted what : velmora::testing::AllPlanted()) {
    SCOPED_TRACE(velmora::testing::PlantedName(what));
    velmora::testing::TempDir tmp;
    const std::string path = tmp.Sub("state");
    ASSERT_EQ(velmora::testing::Plant(what, path, "4242\n"), "");
    Result<std::string> got;
    velmora::testing::CallWithin(kLimit, [&] { got = ReadSmallFile(path, 4096); }, {path});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), what == Planted::kHugeFile
                                      ? "read " + path + ": larger than 4096 bytes"
                                      : "read " + path + ": not a regular file");
    EXPECT_NE(got.error().SysErrno(), ENOENT);
  }
}

}  // namespace
}  // namespace velmora
