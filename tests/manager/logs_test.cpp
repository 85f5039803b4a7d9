#include "manager/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/planted_files.h"

namespace velmora::manager {
namespace {

namespace fs = std::filesystem;

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-logs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Tail(int n) { return Text(TailLogs(dir_.string(), n)); }
  // The tail, or the error's text after "ERROR: ".
  static std::string Text(const Result<std::string>& tail) {
    return tail ? *tail : "ERROR: " + tail.error().Text();
  }
  fs::path dir_;
};

TEST_F(LogsTest, TailCountsTheEmptyLastPiece) {
  Write("server.log", "one\ntwo\nthree\n");
  struct Case {
    int count;
    std::string want;
  } cases[] = {
      {2, "three\n"},
      {3, "two\nthree\n"},
      {4, "one\ntwo\nthree\n"},   // as many pieces as the count: whole
      {50, "one\ntwo\nthree\n"},  // more than the file has
      {0, "one\ntwo\nthree\n"},
      {-1, "one\ntwo\nthree\n"},
      {1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Tail(c.count), c.want) << c.count;
}

TEST_F(LogsTest, FilesJoinInNameOrderWithMissingNewlinesAdded) {
  Write("b.log", "b1\nb2");
  Write("a.log", "a1");
  EXPECT_EQ(Tail(0), "a1\nb1\nb2\n");
  EXPECT_EQ(Tail(2), "b2\n");
}

TEST_F(LogsTest, OnlyLogFilesOfAnyCaseAreRead) {
  Write("notes.txt", "ignored\n");
  fs::create_directory(dir_ / "old.log");
  Write("SERVER.LOG", "upper\n");
  Write("empty.log", "");
  EXPECT_EQ(Tail(200), "upper\n");
}

TEST_F(LogsTest, NothingToShowGivesTheNotice) {
  EXPECT_EQ(Tail(200), "No logs recorded yet.");  // empty folder
  Write("empty.log", "");
  EXPECT_EQ(Tail(200), "No logs recorded yet.");
  EXPECT_EQ(Text(TailLogs((dir_ / "never-created").string(), 200)), "No logs recorded yet.");
  Write("plain-file", "x");
  EXPECT_EQ(Text(TailLogs((dir_ / "plain-file").string(), 200)), "No logs recorded yet.");
}

// How the tail was made when every file was read whole: the files joined in
// name order (each given a final newline), then the last pieces of the
// newline split kept. The reads from the end must give the same bytes.
std::string WholeReadTail(const std::vector<std::pair<std::string, std::string>>& sorted_files,
                          int lines) {
  std::string text;
  for (const auto& [name, content] : sorted_files) {
    if (content.empty()) continue;
    text += content;
    if (content.back() != '\n') text += '\n';
  }
  if (text.empty()) return "No logs recorded yet.";
  if (lines <= 0) lines = kAllLogLines;
  size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (pieces <= static_cast<size_t>(lines)) return text;
  size_t pos = 0;
  for (size_t i = 0; i < pieces - static_cast<size_t>(lines); ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos);
}

TEST_F(LogsTest, TailFromTheEndMatchesTheWholeReadByteForByte) {
  constexpr size_t kChunk = 64 * 1024;  // the reader's step, so lines straddle it
  const std::string long_line(kChunk + 17, 'L');
  using Files = std::vector<std::pair<std::string, std::string>>;  // in name order
  const std::vector<Files> tables = {
      {{"a.log", "one\ntwo\nthree\n"}},
      {{"a.log", "one\ntwo\nthree"}},
      {{"a.log", "\n"}, {"b.log", "\n\n"}},
      {{"a.log", "x"}, {"b.log", ""}, {"c.log", "y\r\nz\r\n"}},
      {{"a.log", "crlf\r\nonly\r\n"}, {"b.log", "no end\r"}},
      {{"a.log", std::string(kChunk - 1, 'a') + "\n" + std::string(3, 'b')}},
      {{"a.log", std::string(kChunk, 'a') + "\n"}, {"b.log", "tail\n"}},
      {{"a.log", "head\n" + long_line + "\n" + long_line}},
      {{"a.log", long_line}, {"b.log", long_line + "\n"}, {"c.log", std::string(kChunk, '\n')}},
      {{"a.log", std::string(2 * kChunk + 5, '\n')}},
  };
  // And files of random lines, some longer than a chunk, with and without
  // their final newline.
  std::vector<Files> all = tables;
  std::mt19937 random(31);
  for (int round = 0; round < 12; ++round) {
    Files files;
    const int count = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < count; ++f) {
      std::string content;
      const size_t target = random() % (3 * kChunk);
      while (content.size() < target) {
        const size_t len = random() % 8 == 0 ? kChunk + random() % 999 : random() % 200;
        content += std::string(len, static_cast<char>('a' + f));
        content += random() % 5 == 0 ? "\r\n" : "\n";
      }
      if (random() % 2 == 0 && !content.empty()) content.pop_back();
      files.emplace_back(std::string(1, static_cast<char>('a' + f)) + ".log", content);
    }
    all.push_back(files);
  }
  for (size_t t = 0; t < all.size(); ++t) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& [name, content] : all[t]) Write(name, content);
    size_t newlines = 0;
    for (const auto& file : all[t]) newlines += std::ranges::count(file.second, '\n');
    std::vector<int> counts = {-1,
                               0,
                               1,
                               2,
                               3,
                               200,
                               static_cast<int>(newlines),
                               static_cast<int>(newlines) + 1,
                               static_cast<int>(newlines) + 2,
                               static_cast<int>(newlines / 2) + 1,
                               1 << 30};
    for (int n : counts) {
      ASSERT_EQ(Tail(n), WholeReadTail(all[t], n)) << "table " << t << ", count " << n;
    }
  }
}

// The peak of this process's resident memory since `ResetPeak`, in KiB.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}
long PeakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A server log of 1 GiB (sparse, so it costs no disk) with its last lines
// written at its end: the viewer's 200 lines come at once and the call
// holds little memory.
TEST_F(LogsTest, AGigabyteLogIsReadFromItsEndOnly) {
  const std::string path = (dir_ / "server.log").string();
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const off_t gib = off_t{1} << 30;
    ASSERT_EQ(::ftruncate(fd, gib), 0);
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(::pwrite(fd, lines.data(), lines.size(), gib), static_cast<ssize_t>(lines.size()));
    ::close(fd);
  }
  std::string want;
  for (int i = 801; i < 1000; ++i) want += "line " + std::to_string(i) + "\n";

  ASSERT_TRUE(ResetPeak()) << "the peak memory of this process cannot be measured";
  const long before = PeakKib();
  const auto start = std::chrono::steady_clock::now();
  std::string tail;
  for (int call = 0; call < 5; ++call) tail = Tail(200);
  const auto took = std::chrono::steady_clock::now() - start;
  const long grew = PeakKib() - before;

  EXPECT_EQ(tail, want);
  EXPECT_LT(took, std::chrono::seconds(1)) << "five calls";
  EXPECT_LT(grew, 32 * 1024) << "KiB more at the peak";
}

// Writes `tail` at the end of a sparse file of `size` bytes of zeros (they
// cost no disk, only whoever reads them).
void WriteSparse(const std::string& path, off_t size, const std::string& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// A count of 0 or less asks for every line, yet the read stays bounded: a
// long log gives its last kAllLogLines pieces, and one whose lines are
// longer than the bound its last kLogReadLimit bytes from a line start, at
// once and with little memory.
TEST_F(LogsTest, EveryLineIsAskedForWithinABound) {
  const off_t kZeros = off_t{256} << 20;
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + "\n";
  std::string last_lines;
  for (int i = 20000 - kAllLogLines + 1; i < 20000; ++i) {
    last_lines += "line " + std::to_string(i) + "\n";
  }
  const struct {
    const char* label;
    std::string tail;  // written after the zeros
    std::string want;  // "": the bound's worth of the one long line
  } cases[] = {
      {"many_lines", lines, last_lines},
      // The zeros and "zeros end" make one line longer than the bound: the
      // tail starts with the first line that begins within it.
      {"long_line_then_lines", "zeros end\nnext 1\nnext 2\n", "next 1\nnext 2\n"},
      // With no line beginning within the bound, the long line's end.
      {"one_long_line", "zeros end\n", ""},
  };
  ASSERT_TRUE(ResetPeak()) << "the peak memory of this process cannot be measured";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    WriteSparse((dir_ / "server.log").string(), kZeros, c.tail);
    for (int count : {0, -1}) {
      SCOPED_TRACE(count);
      ASSERT_TRUE(ResetPeak());
      const long before = PeakKib();
      const auto start = std::chrono::steady_clock::now();
      const std::string tail = Tail(count);
      const auto took = std::chrono::steady_clock::now() - start;
      const long grew = PeakKib() - before;
      if (!c.want.empty()) {
        EXPECT_EQ(tail, c.want);
      } else {
        EXPECT_EQ(tail.size(), kLogReadLimit);
        EXPECT_EQ(tail.find_first_not_of('\0'), tail.size() - c.tail.size());
        EXPECT_TRUE(tail.ends_with(c.tail));
      }
      EXPECT_LT(took, std::chrono::seconds(2));
      EXPECT_LT(grew, 48 * 1024) << "KiB more at the peak";
    }
  }
}

// Only the log folder's own regular files are read: a FIFO, a device behind
// a link, a link to a file elsewhere, or a folder, in a log's place, is left
// out at once.
TEST_F(LogsTest, WhatIsNotARegularFileOfTheFolderIsLeftOut) {
  for (testing::Planted what : testing::AllPlanted()) {
    if (what == testing::Planted::kHugeFile) continue;  // a regular file, above
    SCOPED_TRACE(testing::PlantedName(what));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Write("a.log", "ours\n");
    const std::string path = (dir_ / "server.log").string();
    ASSERT_EQ(testing::Plant(what, path, "elsewhere\n"), "");
    for (int count : {0, -1, 200}) {
      std::string tail;
      testing::CallWithin(std::chrono::seconds(10), [&] { tail = Tail(count); }, {path});
      EXPECT_EQ(tail, "ours\n") << count;
    }
  }
}

// A log folder that is itself a link would show the logs of whatever folder
// it names: the tail refuses to read through it and names it, and a start's
// look at what its server wrote finds nothing there either.
TEST_F(LogsTest, ALogFolderThatIsALinkIsNotReadThrough) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "server.log") << "not ours\n";
  const fs::path logs = dir_ / "logs";
  fs::create_directory_symlink(elsewhere, logs);
  for (int count : {0, 200}) {
    std::string tail;
    testing::CallWithin(std::chrono::seconds(10),
                        [&] { tail = Text(TailLogs(logs.string(), count)); });
    EXPECT_EQ(tail, "ERROR: log folder " + logs.string() + ": a symbolic link, not a folder")
        << count;
  }
  EXPECT_TRUE(MarkLogs(logs.string()).empty());
  std::ofstream(elsewhere / "server.log", std::ios::app) << "more\n";
  EXPECT_EQ(LogsSince(logs.string(), {}, 10), "");
}

}  // namespace
}  // namespace velmora::manager
