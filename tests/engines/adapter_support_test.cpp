#include "engines/adapter_support.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ports/ports.h"
#include "ports/tcp.h"
#include "support/free_port.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::engines {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(FindToolFolder, ProbesDirectFoldersThenSubfoldersInNameOrder) {
  testing::TempDir dir;
  const std::array<std::string_view, 2> direct = {"bin", ""};
  const std::array<std::string_view, 2> names = {"mariadbd", "mysqld"};
  std::string base = dir.Sub("e");

  EXPECT_FALSE(FindToolFolder(base, direct, names));  // no folder at all
  fs::create_directories(base);
  EXPECT_FALSE(FindToolFolder(base, direct, names));

  Touch(fs::path(base) / "zz" / "mysqld");
  Touch(fs::path(base) / "b" / "bin" / "mariadbd");
  Touch(fs::path(base) / ".a" / "mysqld");  // dot names are not skipped
  EXPECT_EQ(*FindToolFolder(base, direct, names), base + "/.a");

  Touch(fs::path(base) / "mysqld");
  EXPECT_EQ(*FindToolFolder(base, direct, names), base);
  Touch(fs::path(base) / "bin" / "mysqld");
  EXPECT_EQ(*FindToolFolder(base, direct, names), base + "/bin");
}

TEST(FindToolFolder, SymlinkedSubfoldersAreNotSearchedButSymlinkedToolsCount) {
  testing::TempDir dir;
  const std::array<std::string_view, 1> direct = {"bin"};
  const std::array<std::string_view, 1> names = {"redis-server"};
  std::string base = dir.Sub("e");
  Touch(dir.path() / "elsewhere" / "bin" / "redis-server");
  fs::create_directories(base);
  fs::create_directory_symlink(dir.path() / "elsewhere", fs::path(base) / "link");
  EXPECT_FALSE(FindToolFolder(base, direct, names));
  fs::create_directories(fs::path(base) / "bin");
  fs::create_symlink(dir.path() / "elsewhere" / "bin" / "redis-server",
                     fs::path(base) / "bin" / "redis-server");
  EXPECT_EQ(*FindToolFolder(base, direct, names), base + "/bin");
}

TEST(ValidateServerPort, RangeAndBusyPorts) {
  EXPECT_EQ(ValidateServerPort(1023).error().Text(), "port 1023 out of valid range");
  EXPECT_EQ(ValidateServerPort(65536).error().Text(), "port 65536 out of valid range");
  EXPECT_EQ(ValidateServerPort(-5).error().Text(), "port -5 out of valid range");
  int port = testing::FreePort();
  EXPECT_TRUE(ValidateServerPort(port));
  auto listener = ports::ListenLoopback(port);
  ASSERT_TRUE(listener);
  EXPECT_EQ(ValidateServerPort(port).error().Text(),
            "port " + std::to_string(port) + " is already in use");
}

TEST(ValidateServerPort, BoundsPassWhenFree) {
  // Either bound may be busy on a shared machine; a busy one is skipped.
  for (int port : {1024, 65535}) {
    if (ports::IsAvailable(port)) {
      EXPECT_TRUE(ValidateServerPort(port)) << port;
    }
  }
}

TEST(CurrentUser, UserThenUsernameThenRoot) {
  {
    testing::ScopedEnv u("USER", "alice"), n("USERNAME", "bob");
    EXPECT_EQ(CurrentUser(), "alice");
  }
  {
    testing::ScopedEnv u("USER", ""), n("USERNAME", "bob");
    EXPECT_EQ(CurrentUser(), "bob");
  }
  {
    testing::ScopedEnv u("USER", std::nullopt), n("USERNAME", "");
    EXPECT_EQ(CurrentUser(), "root");
  }
}

TEST(LaunchServer, LogOpenAndStartFailuresAreWordedApart) {
  testing::TempDir dir;
  SpawnOptions options;
  options.path = "/bin/true";
  auto no_log =
      LaunchServer(options, dir.Sub("missing/server.log"), {"open log file: ", "start postgres: "});
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().Text(),
            "open log file: open " + dir.Sub("missing/server.log") + ": no such file or directory");

  options.path = dir.Sub("no-such-server");
  auto no_exe = LaunchServer(options, dir.Sub("server.log"), {"", "start redis-server: "});
  ASSERT_FALSE(no_exe);
  EXPECT_TRUE(no_exe.error().Text().starts_with("start redis-server: ")) << no_exe.error().Text();
}

TEST(LaunchServer, OutputIsAppendedAndTheProcessReaped) {
  testing::TempDir dir;
  std::string log = dir.Sub("out.log");
  std::ofstream(log) << "before\n";
  SpawnOptions options;
  options.path = "/bin/sh";
  options.args = {"-c", "echo out; echo err >&2"};
  auto proc = LaunchServer(options, log, {"", "start: "});
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_GT((*proc)->Pid(), 0);
  auto status = (*proc)->Wait();  // the waiter thread may reap first; both see the status
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "before\nout\nerr\n");
}

}  // namespace
}  // namespace velmora::engines
