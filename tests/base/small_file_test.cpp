#include "base/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// What opens at once and is still no regular file: a FIFO whose other end
// is open (the open a FIFO without one gets, ENXIO, never comes), a device
// named directly, a folder opened for reading. Only the look at what was
// opened refuses these, and nothing is written into them.
TEST(OpenOwnFile, RefusesWhatOpensAtOnceButIsNoRegularFile) {
  velmora::testing::TempDir tmp;
  const std::string fifo = tmp.Sub("held.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Both ends held open by the test, without blocking: a reader first, then
  // a writer.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.Get(), 0);
  UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(writer.Get(), 0);
  const std::string folder = tmp.Sub("folder");
  std::filesystem::create_directory(folder);
  const struct {
    const char* label;
    std::string path;
    OwnFileUse use;
  } cases[] = {
      {"fifo_with_a_reader_appended_to", fifo, OwnFileUse::kAppend},
      {"fifo_with_a_reader_replaced", fifo, OwnFileUse::kReplace},
      {"fifo_with_a_writer_read", fifo, OwnFileUse::kRead},
      {"device_read", "/dev/null", OwnFileUse::kRead},
      {"device_appended_to", "/dev/null", OwnFileUse::kAppend},
      {"folder_read", folder, OwnFileUse::kRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Result<OwnFile> got;
    velmora::testing::CallWithin(kLimit, [&] { got = OpenOwnFile(c.path, c.use); }, {fifo});
    ASSERT_FALSE(got) << "opened";
    EXPECT_EQ(got.error().Text(), "open " + c.path + ": not a regular file");
    EXPECT_TRUE(IsNotRegularFile(got.error()));
  }
  // Nothing reached the FIFO's reader.
  char byte = 0;
  EXPECT_EQ(::read(reader.Get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  // ReadSmallFile says the same of each kind, and returns at once.
  for (const std::string& path : {fifo, std::string("/dev/null"), folder}) {
    SCOPED_TRACE(path);
    Result<std::string> text;
    velmora::testing::CallWithin(kLimit, [&] { text = ReadSmallFile(path, 4096); }, {fifo});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Text(), "read " + path + ": not a regular file");
  }
}

// A folder of our own is a folder in its own place: a link there, even to a
// folder, or anything else, is named at once; nothing there is no error.
TEST(CheckOwnFolder, TakesOnlyAFolderOrNothing) {
  velmora::testing::TempDir tmp;
  std::filesystem::create_directory(tmp.Sub("folder"));
  std::filesystem::create_directory(tmp.Sub("elsewhere"));
  std::filesystem::create_directory_symlink(tmp.Sub("elsewhere"), tmp.Sub("link"));
  std::ofstream(tmp.Sub("file")) << "x";
  ASSERT_EQ(::mkfifo(tmp.Sub("fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    std::string error;  // "" when taken
  } cases[] = {
      {"folder", ""},
      {"missing", ""},
      {"link", "log folder PATH: a symbolic link, not a folder"},
      {"file", "log folder PATH: not a folder"},
      {"fifo", "log folder PATH: not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.Sub(c.name);
    Status got = Ok();
    velmora::testing::CallWithin(kLimit, [&] { got = CheckOwnFolder("log folder", path); });
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got);
    std::string want = c.error;
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(got.error().Text(), want);
    EXPECT_TRUE(IsNotOwnFolder(got.error()));
  }
}

}  // namespace
}  // namespace velmora
