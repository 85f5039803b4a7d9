/*
 * Checks SanitizeExtractedEngine, which walks an unpacked engine folder and sets 0755 on the files
 * it selects as tools or libraries. When given a ToolRunner, it first clears extended attributes
 * on the root, then runs otool, install_name_tool and codesign on each selected file. FakeRunner
 * stands in for those tools: it records each call in order and answers otool from its listings
 * map, so tests can compare exact call sequences and the walk order. LibrariesToRewrite is checked
 * on its own against raw otool -L text, and ProcessToolRunner against real sh processes.
 */
#include "supervisor/sanitize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "supervisor/tool_runner.h"
#include "support/temp_dir.h"

namespace velmora::supervisor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Call = std::vector<std::string>;

// Records every tool run; `otool -L` answers from a table by path and fails
// for any other path, like otool on a file that is not Mach-O.
class FakeRunner : public ToolRunner {
 public:
  // Each call is stored before it is answered, so failed runs also appear in calls. args.at(1) is
  // the path because otool is called as "-L", path, and at() throws instead of reading past a
  // shorter list.
  Result<std::string> Run(const std::string& tool, const std::vector<std::string>& args) override {
    Call call{tool};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    if (tool == "otool") {
      auto it = listings.find(args.at(1));
      // A failure here makes the sanitizer treat the file as not Mach-O, so the file is only
      // signed.
      if (it == listings.end()) return Fail(Error("exit status 1"));
      return it->second;
    }
    // install_name_tool and codesign "fail" too: the treatment must go on.
    return Fail(Error("exit status 1"));
  }
  // Every call as the tool name followed by its arguments, in the order the calls were made.
  std::vector<Call> calls;
  // otool -L output keyed by the exact path string passed as otool's second argument.
  std::map<std::string, std::string> listings;
};

// The mode is set after writing, so modes without owner write, such as 0444, do not block the
// write itself.
void WriteFile(const fs::path& p, fs::perms mode, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
  fs::permissions(p, mode);
}

// lstat reports a symlink's own mode, not its target's. The mask keeps only permission, setuid,
// setgid and sticky bits, so 0100644 becomes 0644.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One file for the selection test: its path under root, the mode it is created with and the mode
// expected after sanitizing.
struct FileCase {
  const char* path;
  unsigned mode_before;
  unsigned mode_after;
};

// The cases show the rules. A file is chosen if its direct parent is named bin, its name ends in
// .dylib or .so (case-sensitive), it has an owner or other execute bit, or its name is a known
// tool. Chosen files become 0755, and all others keep their mode.
TEST(SanitizeExtractedEngine, SelectsToolsAndLibrariesAndMakesThem0755) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "engine";
  const std::vector<FileCase> cases = {
      {"bin/notes.txt", 0644, 0755},                   // anything directly in bin
      {"lib/postgresql/15/bin/postgres", 0600, 0755},  // a nested bin folder
      {"bin/sub/data.txt", 0644, 0644},                // bin is not the direct parent
      {"lib/libssl.3.dylib", 0644, 0755},              // .dylib
      {"lib/plugin/ha.so", 0640, 0755},                // .so
      {"lib/libz.so.1", 0644, 0644},                   // .so.1 is not .so
      {"lib/libz.DYLIB", 0644, 0644},                  // suffixes are case-sensitive
      {"share/helper.sh", 0700, 0755},                 // an owner execute bit
      {"share/other-x", 0641, 0755},                   // an other execute bit
      {"share/mysql", 0644, 0755},                     // a known tool by name
      {"share/redis-cli", 0444, 0755},                 // a known tool by name
      {"share/postgresql/init.sql", 0644, 0644},       // plain data
      {"share/readme", 0600, 0600},                    // plain data
  };
  for (const auto& c : cases) WriteFile(root / c.path, fs::perms(c.mode_before));
  // A folder named x.so checks that the suffix rule touches files only.
  fs::create_directories(root / "share" / "x.so");
  fs::permissions(root / "share" / "x.so", fs::perms(0700));

  // With a null runner only modes change and no tool is run.
  ASSERT_TRUE(SanitizeExtractedEngine(root.string(), nullptr));
  for (const auto& c : cases) {
    EXPECT_EQ(Mode(root / c.path), c.mode_after) << c.path;
  }
  EXPECT_EQ(Mode(root / "share" / "x.so"), 0700u) << "folders are never changed";
}

// A symlink's target gets the mode change only when it lies inside root. redis-server points into
// libexec, so its target becomes 0755. Links leaving the tree, whether absolute or relative, leave
// outside untouched and never appear in any tool call.
TEST(SanitizeExtractedEngine, ChangesLinkTargetsOnlyInsideTheTree) {
  testing::TempDir tmp;
  fs::path root = tmp.path() / "engine";
  WriteFile(root / "libexec" / "redis-check-rdb", fs::perms(0644));
  fs::create_directories(root / "bin");
  fs::create_symlink("../libexec/redis-check-rdb", root / "bin" / "redis-server");
  WriteFile(tmp.path() / "outside", fs::perms(0644));
  fs::create_symlink(tmp.path() / "outside", root / "bin" / "escape");
  fs::create_symlink("../../outside", root / "bin" / "escape-relative");

  FakeRunner runner;
  ASSERT_TRUE(SanitizeExtractedEngine(root.string(), &runner));
  EXPECT_EQ(Mode(root / "libexec" / "redis-check-rdb"), 0755u);
  EXPECT_EQ(Mode(tmp.path() / "outside"), 0644u);
  for (const auto& call : runner.calls) {
    EXPECT_EQ(std::find(call.begin(), call.end(), (root / "bin" / "escape").string()), call.end());
    EXPECT_EQ(std::find(call.begin(), call.end(), (root / "bin" / "escape-relative").string()),
              call.end());
  }
}

// share/init.sql is not selected, so it gets no calls; the other files are treated in walk order,
// bin before lib.
TEST(SanitizeExtractedEngine, RunsTheBinaryToolsInOrderForEachTreatedFile) {
  testing::TempDir tmp;
  const std::string root = (tmp.path() / "engine").string();
  WriteFile(root + "/bin/postgres", fs::perms(0755));
  WriteFile(root + "/bin/notes.txt", fs::perms(0644), "text");
  WriteFile(root + "/lib/libpq.5.dylib", fs::perms(0644));
  WriteFile(root + "/share/init.sql", fs::perms(0644));

  FakeRunner runner;
  const std::string postgres = root + "/bin/postgres";
  const std::string libpq = root + "/lib/libpq.5.dylib";
  // The listing mixes an absolute build path, an @rpath entry, system paths under /usr/lib,
  // /System and /usr/libexec, and a whitespace-only last line. Only the header line and the build
  // path lead to -change calls.
  runner.listings[postgres] =
      postgres +
      ":\n"
      "\t/opt/build/lib/libssl.3.dylib (compatibility version 3.0.0, current version 3.0.0)\n"
      "\t@rpath/libz.1.dylib (compatibility version 1.0.0, current version 1.2.13)\n"
      "\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1311.0.0)\n"
      "\t/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation "
      "(compatibility version 150.0.0, current version 1858.112.0)\n"
      "\t/usr/libexec/rosetta/runtime (compatibility version 1.0.0)\n"
      "   \n";
  runner.listings[libpq] =
      libpq +
      ":\n"
      "\t/opt/build/lib/libpq.5.dylib (compatibility version 5.0.0, current version 5.15.0)\n"
      "\t/opt/build/lib/libcrypto.3.dylib (compatibility version 3.0.0, current version 3.0.0)\n";

  ASSERT_TRUE(SanitizeExtractedEngine(root, &runner));
  // Each selected file gets otool -L. When otool succeeds, it also gets one -change per rewritten
  // reference, mapping it to @rpath plus its last path component, three -add_rpath calls and then
  // codesign; when otool fails, only codesign follows. All install_name_tool calls fail here, yet
  // the sequence goes on.
  const std::vector<Call> want = {
      {"xattr", "-cr", root},
      // bin/notes.txt: not Mach-O, so only signed
      {"otool", "-L", root + "/bin/notes.txt"},
      {"codesign", "--force", "--sign", "-", root + "/bin/notes.txt"},
      // bin/postgres: the line naming the file itself yields a change too
      {"otool", "-L", postgres},
      {"install_name_tool", "-change", postgres + ":", "@rpath/postgres:", postgres},
      {"install_name_tool", "-change", "/opt/build/lib/libssl.3.dylib", "@rpath/libssl.3.dylib",
       postgres},
      {"install_name_tool", "-add_rpath", "@executable_path/../lib", postgres},
      {"install_name_tool", "-add_rpath", "@loader_path/../lib", postgres},
      {"install_name_tool", "-add_rpath", "@loader_path/..", postgres},
      {"codesign", "--force", "--sign", "-", postgres},
      {"otool", "-L", libpq},
      {"install_name_tool", "-change", libpq + ":", "@rpath/libpq.5.dylib:", libpq},
      {"install_name_tool", "-change", "/opt/build/lib/libpq.5.dylib", "@rpath/libpq.5.dylib",
       libpq},
      {"install_name_tool", "-change", "/opt/build/lib/libcrypto.3.dylib",
       "@rpath/libcrypto.3.dylib", libpq},
      {"install_name_tool", "-add_rpath", "@executable_path/../lib", libpq},
      {"install_name_tool", "-add_rpath", "@loader_path/../lib", libpq},
      {"install_name_tool", "-add_rpath", "@loader_path/..", libpq},
      {"codesign", "--force", "--sign", "-", libpq},
  };
  EXPECT_THAT(runner.calls, ElementsAreArray(want));
}

// Within each folder, names sort by byte value, so B precedes a, and a precedes a.txt because a
// prefix sorts first. A folder's contents are walked as soon as the folder comes up, before its
// later siblings.
TEST(SanitizeExtractedEngine, WalksInByteOrderDescendingRightAfterEachFolder) {
  testing::TempDir tmp;
  const std::string root = (tmp.path() / "e").string();
  for (const char* p : {"b/x", "a/z", "a.txt", "B", "a/y/w"}) {
    WriteFile(root + "/" + p, fs::perms(0755));
  }
  FakeRunner runner;
  ASSERT_TRUE(SanitizeExtractedEngine(root, &runner));
  std::vector<std::string> visited;
  for (const auto& call : runner.calls) {
    // otool calls give the visit order because every file here has mode 0755 and is treated. The
    // root and its slash are cut off each path.
    if (call[0] == "otool") visited.push_back(call[2].substr(root.size() + 1));
  }
  EXPECT_THAT(visited, ElementsAre("B", "a/y/w", "a/z", "a.txt", "b/x"));
}

// Mode 0300 lets a/bin be entered but not listed, so a/bin/tool cannot be found. The walk must
// still succeed and treat b/bin/tool.
TEST(SanitizeExtractedEngine, PassesOverUnreadableFoldersAndGoesOn) {
  // Root ignores the missing read bit, so this case cannot be built as root.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testing::TempDir tmp;
  fs::path root = tmp.path() / "e";
  WriteFile(root / "a" / "bin" / "tool", fs::perms(0644));
  WriteFile(root / "b" / "bin" / "tool", fs::perms(0644));
  fs::permissions(root / "a" / "bin", fs::perms(0300));
  ASSERT_TRUE(SanitizeExtractedEngine(root.string(), nullptr));
  fs::permissions(root / "a" / "bin", fs::perms(0755));
  EXPECT_EQ(Mode(root / "a" / "bin" / "tool"), 0644u);
  EXPECT_EQ(Mode(root / "b" / "bin" / "tool"), 0755u);
}

// A missing root counts as success. A second run over a treated tree also succeeds and keeps 0755;
// the one-argument form passes no runner.
TEST(SanitizeExtractedEngine, IsHarmlessOnAMissingRootAndOnASecondRun) {
  testing::TempDir tmp;
  EXPECT_TRUE(SanitizeExtractedEngine((tmp.path() / "missing").string()));
  fs::path root = tmp.path() / "e";
  WriteFile(root / "bin" / "redis-server", fs::perms(0600));
  ASSERT_TRUE(SanitizeExtractedEngine(root.string()));
  ASSERT_TRUE(SanitizeExtractedEngine(root.string()));
  EXPECT_EQ(Mode(root / "bin" / "redis-server"), 0755u);
}

// A raw otool -L text and the references expected to be picked from it.
struct OtoolCase {
  const char* name;
  std::string output;
  std::vector<std::string> want;
};

class LibrariesToRewriteTest : public ::testing::TestWithParam<OtoolCase> {};

// Picked references are absolute, non-system paths with the text from the first space on dropped.
// @rpath, relative, blank and system paths (under /usr/lib, /usr/libexec and /System here) yield
// nothing. A trailing \r is ignored, and a header line without a space is returned whole, colon
// included.
TEST_P(LibrariesToRewriteTest, PicksAbsoluteNonSystemReferences) {
  EXPECT_EQ(LibrariesToRewrite(GetParam().output), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibrariesToRewriteTest,
    ::testing::Values(
        OtoolCase{"empty", "", {}},
        OtoolCase{"rpath_and_system_left_alone",
                  "x:\n\t@rpath/libz.1.dylib (compatibility version 1.0.0)\n"
                  "\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0)\n"
                  "\t/System/Library/Frameworks/Security.framework/Versions/A/Security (x)\n",
                  {}},
        OtoolCase{"absolute_build_path",
                  "\t/opt/build/lib/libssl.3.dylib (compatibility version 3.0.0)",
                  {"/opt/build/lib/libssl.3.dylib"}},
        OtoolCase{"usr_libexec_is_a_prefix_match", "  /usr/libexec/x.dylib (y)\n", {}},
        OtoolCase{"usr_local_is_rewritten",
                  "/usr/local/lib/libicu.dylib (y)\r\n",
                  {"/usr/local/lib/libicu.dylib"}},
        OtoolCase{"header_line_counts", "/e/bin/postgres:\n", {"/e/bin/postgres:"}},
        OtoolCase{"whitespace_only_and_relative", "   \n\t\nlib/x.dylib (y)\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only stdout is returned, and stderr is dropped. A non-zero exit becomes an "exit status N" error
// even after output was written, and a tool absent from PATH gives an exec error naming it.
TEST(ProcessToolRunner, ReturnsStandardOutputOnlyAndFailsOnNonZeroExit) {
  ProcessToolRunner runner;
  auto out = runner.Run("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "out\n");
  auto failed = runner.Run("sh", {"-c", "echo partial; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 3");
  auto missing = runner.Run("velmora-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "exec: \"velmora-no-such-tool\": executable file not found in $PATH");
}

// On Linux there is no platform runner, so the sanitizer gets nullptr and only changes modes.
TEST(PlatformToolRunner, LeavesBinariesAloneOnLinux) { EXPECT_EQ(PlatformToolRunner(), nullptr); }

}  // namespace
}  // namespace velmora::supervisor
