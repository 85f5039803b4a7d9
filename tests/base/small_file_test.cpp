#include "base/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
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

// A file of our own is opened for each use as it is: appended to, emptied,
// read, with a blocking descriptor that no child inherits by accident.
TEST(OpenOwnFile, OpensARegularFileForEachUse) {
  velmora::testing::TempDir tmp;
  const struct {
    const char* label;
    OwnFileUse use;
    std::uint64_t size;  // as reported
    std::string after;   // the content once "new" is written
  } cases[] = {
      {"read", OwnFileUse::kRead, 4, "old\n"},
      {"append", OwnFileUse::kAppend, 4, "old\nnew"},
      {"replace", OwnFileUse::kReplace, 0, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = tmp.Sub(c.label);
    std::ofstream(path, std::ios::binary) << "old\n";
    Result<OwnFile> file = OpenOwnFile(path, c.use);
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ(file->size, c.size);
    const int fd = file->fd.Get();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    if (c.use != OwnFileUse::kRead) {
      ASSERT_EQ(::write(fd, "new", 3), 3);
    }
    EXPECT_EQ(velmora::testing::ReadFile(path), c.after);
  }
  // A missing file is made for writing, and missing for reading.
  for (OwnFileUse use : {OwnFileUse::kAppend, OwnFileUse::kReplace}) {
    const std::string path = tmp.Sub("made" + std::to_string(static_cast<int>(use)));
    ASSERT_TRUE(OpenOwnFile(path, use));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
  }
  Result<OwnFile> missing = OpenOwnFile(tmp.Sub("none"), OwnFileUse::kRead);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SysErrno(), ENOENT);
  EXPECT_FALSE(IsNotRegularFile(missing.error()));
}

// Whatever lies in the file's place, the open returns at once, names the
// file, and writes nothing anywhere: not into a link's target, not into a
// FIFO's reader.
TEST(OpenOwnFile, RefusesWhatIsNotARegularFileAtOnce) {
  for (OwnFileUse use : {OwnFileUse::kRead, OwnFileUse::kAppend, OwnFileUse::kReplace}) {
    for (Planted what : velmora::testing::AllPlanted()) {
      if (what == Planted::kHugeFile) continue;  // a regular file
      SCOPED_TRACE(velmora::testing::PlantedName(what) + " use " +
                   std::to_string(static_cast<int>(use)));
      velmora::testing::TempDir tmp;
      const std::string path = tmp.Sub("own.log");
      ASSERT_EQ(velmora::testing::Plant(what, path, "kept\n"), "");
      Result<OwnFile> got;
      velmora::testing::CallWithin(kLimit, [&] { got = OpenOwnFile(path, use); }, {path});
      ASSERT_FALSE(got);
      if (what == Planted::kFolder && use != OwnFileUse::kRead) {
        EXPECT_EQ(got.error().Text(), "open " + path + ": is a directory");
      } else {
        EXPECT_EQ(got.error().Text(), "open " + path + ": not a regular file");
        EXPECT_TRUE(IsNotRegularFile(got.error()));
      }
      if (what == Planted::kLinkToFile) {
        EXPECT_EQ(velmora::testing::ReadFile(path + ".target"), "kept\n");
      }
    }
  }
}

}  // namespace
}  // namespace velmora
