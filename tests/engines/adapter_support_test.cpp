/*
 * Tests the shared helpers that engine adapters rely on. They cover finding the folder that holds
 * a server executable, turning a failed tool run into one error message, checking a server port,
 * choosing the current user name, and launching a server whose output goes to a log file. Each
 * test builds its own files, environment or listening socket inside a temporary folder or scope,
 * so no test depends on another. The expectations pin exact error texts, so a change of wording in
 * the helpers must be matched here.
 */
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

// Creates every missing parent folder first, so a file can be placed at any depth in one call; the
// single byte only makes the file exist, since the searches look at names alone.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(FindToolFolder, ProbesDirectFoldersThenSubfoldersInNameOrder) {
  testing::TempDir dir;
  // The empty entry stands for the base folder itself; "bin" is listed first, and the last
  // assertion shows the listed order is the priority order.
  const std::array<std::string_view, 2> direct = {"bin", ""};
  const std::array<std::string_view, 2> names = {"mariadbd", "mysqld"};
  std::string base = dir.Sub("e");

  // A base folder that does not exist and an empty one both give an empty result, not an error.
  EXPECT_FALSE(FindToolFolder(base, direct, names));  // no folder at all
  fs::create_directories(base);
  EXPECT_FALSE(FindToolFolder(base, direct, names));

  // Among subfolders ".a" sorts before "b" and "zz", so it is the one returned, which shows that
  // subfolders are tried in name order.
  Touch(fs::path(base) / "zz" / "mysqld");
  Touch(fs::path(base) / "b" / "bin" / "mariadbd");
  Touch(fs::path(base) / ".a" / "mysqld");  // dot names are not skipped
  EXPECT_EQ(*FindToolFolder(base, direct, names), base + "/.a");

  // A tool directly in the base folder now beats every subfolder, so direct folders are probed
  // before any subfolder.
  Touch(fs::path(base) / "mysqld");
  EXPECT_EQ(*FindToolFolder(base, direct, names), base);
  // With the tool in both the base and base/bin, "bin" wins because it comes before "" in the
  // direct list.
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
  // The only copy of the tool sits behind a directory symlink, and the next assertion shows the
  // search does not descend through it.
  fs::create_directory_symlink(dir.path() / "elsewhere", fs::path(base) / "link");
  EXPECT_FALSE(FindToolFolder(base, direct, names));
  fs::create_directories(fs::path(base) / "bin");
  // The tool itself as a symlink inside a direct folder is accepted, unlike a symlinked folder.
  fs::create_symlink(dir.path() / "elsewhere" / "bin" / "redis-server",
                     fs::path(base) / "bin" / "redis-server");
  EXPECT_EQ(*FindToolFolder(base, direct, names), base + "/bin");
}

// An engine tool's failure is told by its own error lines first, whatever
// banner or progress it printed before them.
TEST(ToolFailure, ErrorLinesComeFirst) {
  // Progress text of the kind a tool prints before failing; cases prepend it to show that leading
  // lines without an error marker are passed over.
  const std::string banner =
      "The files belonging to this database system will be owned by user \"dev\".\n"
      "This user must also own the server process.\n\n"
      "creating directory /d/data.init ... ok\n"
      "creating subdirectories ... ";
  // output is what the tool printed, logged is the server's error log text passed separately, and
  // want is the complete expected message.
  struct Case {
    const char* label;
    std::string output;
    std::string logged;
    std::string want;
  } cases[] = {
      {"initdb on a full disk",
       banner + "initdb: error: could not create directory \"/d/data.init/base\": No space left "
                "on device\ninitdb: removing contents of data directory \"/d/data.init\"\n",
       "",
       "initdb failed: initdb: error: could not create directory \"/d/data.init/base\": No "
       "space left on device (exit status 1)"},
      {"the bootstrap backend's line, after its time stamp, and CRLF",
       banner + "2026-01-02 10:00:00.000 UTC [42] FATAL:  could not write to file "
                "\"pg_wal/xlogtemp.42\": No space left on device\r\n"
                "child process exited with exit code 1\r\n",
       "",
       "initdb failed: 2026-01-02 10:00:00.000 UTC [42] FATAL:  could not write to file "
       "\"pg_wal/xlogtemp.42\": No space left on device (exit status 1)"},
      {"several at the start of their lines", "progress\nFATAL: one\nERROR: two\n[ERROR] three\n",
       "", "initdb failed: FATAL: one\nERROR: two\n[ERROR] three (exit status 1)"},
      {"nothing printed, the server's error log has the cause", "",
       "2026-01-02 10:00:00 0 [Note] Starting\n"
       "2026-01-02 10:00:00 0 [ERROR] Could not remove temporary table: '/x/#sql-1', error: 2\n"
       "2026-01-02 10:00:00 0 [Note] Aborting\n",
       "initdb failed: 2026-01-02 10:00:00 0 [ERROR] Could not remove temporary table: "
       "'/x/#sql-1', error: 2 (exit status 1)"},
      {"no error line: the status and the output as they are", "initdb: boom\n", "",
       "initdb failed: exit status 1\ninitdb: boom\n"},
      {"no error line and no output: the end of the error log", "",
       "n1\nn2\nn3\nn4\nn5\nn6\nn7\nn8\nn9\nn10\nn11\nn12\n",
       "initdb failed: exit status 1\nn3\nn4\nn5\nn6\nn7\nn8\nn9\nn10\nn11\nn12"},
      {"words that only look alike", "TERROR: x\nno_errors: 0\n[ERRORS] none\n: error: nameless\n",
       "",
       "initdb failed: exit status 1\nTERROR: x\nno_errors: 0\n[ERRORS] none\n: error: nameless\n"},
  };
  // The cases fix the order of sources: marked lines from the output first, joined by newlines and
  // followed by the status in parentheses; else marked lines from the log; else the status and
  // then the raw output; else the status and the last ten log lines. A trailing CR is dropped, and
  // a marker counts only as a whole word after a name or at a line start, so "TERROR", "[ERRORS]"
  // and a nameless ": error:" do not count.
  for (const auto& c : cases) {
    // The failed status must survive as the error's cause, which the checks below read.
    ToolRun run{c.output, Fail(Error("exit status 1"))};
    Error error = ToolFailure("initdb", run, c.logged);
    EXPECT_EQ(error.Text(), c.want) << c.label;
    // ASSERT rather than EXPECT, so the next line never dereferences a null cause.
    ASSERT_NE(error.Cause(), nullptr) << c.label;
    EXPECT_EQ(error.Cause()->Text(), "exit status 1") << c.label;
  }
  // A flood of error lines shows only the first ten.
  std::string flood;
  // Fifty marked lines, numbered 0 through 49.
  for (int i = 0; i < 50; ++i) flood += "ERROR: " + std::to_string(i) + "\n";
  // Only the first ten are kept, so the last one kept is number 9, not 49.
  EXPECT_EQ(ErrorLines(flood).size(), 10u);
  EXPECT_EQ(ErrorLines(flood).back(), "ERROR: 9");
}

// Ports below 1024 or above 65535, negative ones included, are refused with the number in the
// text; a free port passes until a loopback listener holds it.
TEST(ValidateServerPort, RangeAndBusyPorts) {
  EXPECT_EQ(ValidateServerPort(1023).error().Text(), "port 1023 out of valid range");
  EXPECT_EQ(ValidateServerPort(65536).error().Text(), "port 65536 out of valid range");
  EXPECT_EQ(ValidateServerPort(-5).error().Text(), "port -5 out of valid range");
  int port = testing::FreePort();
  EXPECT_TRUE(ValidateServerPort(port));
  // The listener stays in scope to the end of the test, so the port is still busy at the last
  // check.
  auto listener = ports::ListenLoopback(port);
  ASSERT_TRUE(listener);
  EXPECT_EQ(ValidateServerPort(port).error().Text(),
            "port " + std::to_string(port) + " is already in use");
}

// Both 1024 and 65535 lie inside the accepted range, so the range is inclusive at each end.
TEST(ValidateServerPort, BoundsPassWhenFree) {
  // Either bound may be busy on a shared machine; a busy one is skipped.
  for (int port : {1024, 65535}) {
    if (ports::IsAvailable(port)) {
      EXPECT_TRUE(ValidateServerPort(port)) << port;
    }
  }
}

// USER is preferred over USERNAME, an empty value is treated like an unset one, and with neither
// set the result is "root".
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
    // std::nullopt removes USER altogether, showing that unset and empty fall through alike.
    testing::ScopedEnv u("USER", std::nullopt), n("USERNAME", "");
    EXPECT_EQ(CurrentUser(), "root");
  }
}

// The two strings in braces are put before a failure to open the log and before a failure to
// start, so each engine words its own messages.
TEST(LaunchServer, LogOpenAndStartFailuresAreWordedApart) {
  testing::TempDir dir;
  SpawnOptions options;
  options.path = "/bin/true";
  // The log's parent folder does not exist, so opening the log fails before anything is spawned,
  // even though /bin/true exists.
  auto no_log =
      LaunchServer(options, dir.Sub("missing/server.log"), {"open log file: ", "start postgres: "});
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().Text(),
            "open log file: open " + dir.Sub("missing/server.log") + ": no such file or directory");

  // With an openable log but a missing executable, the start prefix is used; only that prefix is
  // checked, because the rest comes from the spawn failure.
  options.path = dir.Sub("no-such-server");
  auto no_exe = LaunchServer(options, dir.Sub("server.log"), {"", "start redis-server: "});
  ASSERT_FALSE(no_exe);
  EXPECT_TRUE(no_exe.error().Text().starts_with("start redis-server: ")) << no_exe.error().Text();
}

TEST(LaunchServer, OutputIsAppendedAndTheProcessReaped) {
  testing::TempDir dir;
  std::string log = dir.Sub("out.log");
  // Text already in the log shows that the server's output is appended, not written over it.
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
  // The shell writes "out" before "err" to the same file, so both streams reach the log in that
  // order.
  EXPECT_EQ(text, "before\nout\nerr\n");
}

}  // namespace
}  // namespace velmora::engines
