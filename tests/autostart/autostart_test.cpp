/*
 * Tests the XDG desktop-entry and macOS LaunchAgent autostart backends against a throwaway HOME:
 * enabling and disabling twice, file paths and modes, and XDG_CONFIG_HOME handling. It also covers
 * quoting of awkward executable paths, the exact plist text, error context, and how ExecutablePath
 * makes a relative path absolute. Several tests shell out to desktop-file-validate, gio and
 * xmllint, so those tools must be installed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "autostart/darwin_autostart.h"
#include "autostart/xdg_autostart.h"
#include "support/files.h"

namespace velmora::autostart {
namespace {

using testing::ReadFile;

namespace fs = std::filesystem;

// Runs cmd through the shell with std::system and returns the raw status, so 0 means the command
// exited with 0.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Wraps s in single quotes for sh and turns each embedded ' into '\'' (close, escaped quote,
// reopen); for example a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A private HOME and XDG_CONFIG_HOME for each test, so nothing touches the
// real user's folders.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/velmora-autostart-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // An unset HOME is saved as an empty string, so TearDown then sets HOME to empty rather than
    // unsetting it.
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Clears the override so a path set by one test does not carry into the next; an empty path
    // sends ExecutablePath back to its own lookup.
    SetExecutablePath("");
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string saved_home_;
};

TEST_F(AutostartTest, XdgEntrySwitchesOnAndOffTwiceAndTheFileIsTheAnswer) {
  SetExecutablePath("/opt/velmora/velmora");
  XdgAutostart a;
  fs::path entry = root_ / "home/.config/autostart/com.velmora.app.desktop";
  ASSERT_EQ(a.entryPath().value(), entry.string());
  EXPECT_FALSE(a.IsEnabled().value());
  ASSERT_TRUE(a.Enable().has_value());
  // A second Enable must also succeed, so enabling an already enabled entry is not an error.
  ASSERT_TRUE(a.Enable().has_value());
  EXPECT_TRUE(a.IsEnabled().value());
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and leaves only the permissions, which must be
  // rw-r--r--.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The executable path is written inside double quotes on the Exec= line.
  EXPECT_NE(ReadFile(entry).find("Exec=\"/opt/velmora/velmora\"\n"), std::string::npos);
  ASSERT_TRUE(a.Disable().has_value());
  // Disabling when the entry is already gone must still succeed.
  ASSERT_TRUE(a.Disable().has_value());
  EXPECT_FALSE(a.IsEnabled().value());
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AutostartTest, XdgHonoursConfigHomeAndIgnoresARelativeOne) {
  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  EXPECT_EQ(XdgAutostart().entryPath().value(),
            (root_ / "cfg/autostart/com.velmora.app.desktop").string());
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to HOME/.config.
  EXPECT_EQ(XdgAutostart().entryPath().value(),
            (root_ / "home/.config/autostart/com.velmora.app.desktop").string());
}

TEST_F(AutostartTest, ExplicitConfigHomeNeedsNoHome) {
  ::setenv("HOME", "", 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  SetExecutablePath("/x/velmora");
  XdgAutostart a;
  // HOME is empty here, so success shows that an absolute XDG_CONFIG_HOME alone is enough.
  ASSERT_TRUE(a.Enable().has_value());
  EXPECT_TRUE(fs::exists(root_ / "cfg/autostart/com.velmora.app.desktop"));
}

// The Exec= line must bring back the exact path when a desktop environment
// reads it: launch the entry with GLib's own parser and have the program
// record where it ran from.
TEST_F(AutostartTest, HostilePathSurvivesDesktopEntryQuotingAndValidates) {
  // "%" is left out here: GLib's loader checks the program's existence
  // before it undoes "%%"; the next test covers "%".
  fs::path dir = root_ / "we ird & \"quoted\" $HOME `x` back\\slash 'single'";
  fs::create_directories(dir);
  fs::path exe = dir / "velmora app";
  fs::path marker = root_ / "ran";
  {
    std::ofstream out(exe);
    // The script writes its own $0 to marker, so marker holds the exact path the launcher ran.
    out << "#!/bin/sh\nprintf '%s' \"$0\" > " << ShellQuote(marker.string()) << "\n";
  }
  fs::permissions(exe, fs::perms::owner_all);
  SetExecutablePath(exe.string());
  XdgAutostart a;
  ASSERT_TRUE(a.Enable().has_value());
  std::string entry = a.entryPath().value();

  EXPECT_EQ(Shell("desktop-file-validate " + ShellQuote(entry)), 0) << ReadFile(entry);
  ASSERT_EQ(Shell("command -v gio >/dev/null 2>&1"), 0) << "gio (libglib2.0-bin) is needed";
  ASSERT_EQ(Shell("gio launch " + ShellQuote(entry) + " >/dev/null 2>&1"), 0) << ReadFile(entry);
  // Polls up to 100 times at 20 ms (about 2 s) because gio launch can return before the script has
  // run.
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The shell creates marker with > before printf writes to it, so a short extra wait lets the
  // content land.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFile(marker), exe.string());
}

TEST_F(AutostartTest, PercentSignsAreDoubledForFieldCodes) {
  SetExecutablePath("/opt/100% sure/velmora");
  XdgAutostart a;
  ASSERT_TRUE(a.Enable().has_value());
  std::string entry = a.entryPath().value();
  // Each % is doubled so a desktop environment does not read "% s" as a field code.
  EXPECT_NE(ReadFile(entry).find("Exec=\"/opt/100%% sure/velmora\"\n"), std::string::npos);
  EXPECT_EQ(Shell("desktop-file-validate " + ShellQuote(entry)), 0) << ReadFile(entry);
}

TEST_F(AutostartTest, PlistHasTheLaunchAgentShapeAndEscapesThePath) {
  // The path's &, < and > must come out as &amp;, &lt; and &gt; inside the single ProgramArguments
  // string.
  std::string plist = PlistContent("/Apps/A & B <x>/velmora");
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.velmora.app</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Apps/A &amp; B &lt;x&gt;/velmora</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>ProcessType</key>\n"
            "    <string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST_F(AutostartTest, DarwinAgentIsWrittenRemovedAndWellFormed) {
  SetExecutablePath("/Applications/Velmora & Co \"x\" 'y'.app/Contents/MacOS/velmora");
  DarwinAutostart a;
  fs::path plist = root_ / "home/Library/LaunchAgents/com.velmora.app.plist";
  EXPECT_EQ(a.plistPath().value(), plist.string());
  EXPECT_FALSE(a.IsEnabled().value());
  ASSERT_TRUE(a.Enable().has_value());
  ASSERT_TRUE(a.Enable().has_value());
  EXPECT_TRUE(a.IsEnabled().value());
  // The --nonet flag checks well-formedness without fetching the DTD; the quotes and & in the path
  // must not break the XML.
  EXPECT_EQ(Shell("xmllint --noout --nonet " + ShellQuote(plist.string())), 0) << ReadFile(plist);
  ASSERT_TRUE(a.Disable().has_value());
  ASSERT_TRUE(a.Disable().has_value());
  EXPECT_FALSE(a.IsEnabled().value());
}

TEST_F(AutostartTest, UnwritableLocationsGiveTheirContextErrors) {
  SetExecutablePath("/x/velmora");
  // A file where the LaunchAgents folder should be.
  fs::create_directories(root_ / "home/Library");
  // A regular file at the LaunchAgents path makes creating that directory fail.
  std::ofstream(root_ / "home/Library/LaunchAgents") << "not a folder";
  auto on = DarwinAutostart().Enable();
  ASSERT_FALSE(on.has_value());
  EXPECT_TRUE(on.error().Text().starts_with("create LaunchAgents directory: "))
      << on.error().Text();

  // A folder where the plist should be: removal fails with its context.
  fs::remove(root_ / "home/Library/LaunchAgents");
  // The inner folder turns the plist path into a non-empty directory, and the test expects
  // removing it to fail with the "remove plist: " context.
  fs::create_directories(root_ / "home/Library/LaunchAgents/com.velmora.app.plist/inner");
  auto off = DarwinAutostart().Disable();
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(off.error().Text().starts_with("remove plist: ")) << off.error().Text();
}

TEST(ExecutablePath, RelativeStartPathIsMadeAbsoluteWithoutResolvingLinks) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  SetExecutablePath("bin/velmora");
  // The relative path is joined to the working directory as is, with no symlink resolution.
  EXPECT_EQ(ExecutablePath().value(), std::string(cwd) + "/bin/velmora");
  SetExecutablePath("");
  // With the override cleared, the fallback lookup must still give an absolute path.
  auto fallback = ExecutablePath();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->starts_with("/"));
}

}  // namespace
}  // namespace velmora::autostart
