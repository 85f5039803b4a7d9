#include "manager/logs.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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
  std::string Tail(int n) { return TailLogs(dir_.string(), n); }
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
  EXPECT_EQ(TailLogs((dir_ / "never-created").string(), 200), "No logs recorded yet.");
  Write("plain-file", "x");
  EXPECT_EQ(TailLogs((dir_ / "plain-file").string(), 200), "No logs recorded yet.");
}

}  // namespace
}  // namespace velmora::manager
