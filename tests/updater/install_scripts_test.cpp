/*
 * Pins the macOS installer shell scripts text for text and checks how they are started. Values
 * reach each script only as positional arguments through sh -c and are never spliced into its
 * text. PlanDarwinInstall is tested on three things: choosing a script by package extension,
 * naming a work folder from a numeric stamp, and finding the .app bundle from the executable path.
 * When it cannot do this, it returns no plan.
 */
#include "updater/install_scripts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::updater {
namespace {

// Puts a newline after every line, the last included, so each expected script ends in a newline.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string Indent(int n, const std::string& s) { return std::string(n, ' ') + s; }

TEST(InstallScripts, DiskImageTemplateIsExact) {
  // The script waits until the process in $1 is gone, polling every 0.2 seconds. It then mounts
  // the image and copies the first .app found at most two levels down over the target. Only after
  // a full copy is quarantine cleared and the new bundle opened. On any failure the image is
  // detached and opened for the user instead.
  const std::string want = Lines({
      "",
      R"(PID="$1")",
      R"(DMG="$2")",
      R"(MNT="$3")",
      R"(TARGET="$4")",
      "",
      R"(while kill -0 "$PID" 2>/dev/null; do)",
      Indent(2, "sleep 0.2"),
      "done",
      "",
      R"(if hdiutil attach "$DMG" -nobrowse -mountpoint "$MNT" -quiet; then)",
      Indent(2, R"(SRC_APP=$(find "$MNT" -maxdepth 2 -name "*.app" | head -n 1))"),
      Indent(
          2,
          R"(if [ -n "$SRC_APP" ] && rm -rf "$TARGET" 2>/dev/null && cp -R "$SRC_APP" "$TARGET" 2>/dev/null; then)"),
      Indent(4, R"(hdiutil detach "$MNT" -quiet 2>/dev/null)"),
      Indent(4, R"(rm -rf "$MNT")"),
      Indent(4, R"(xattr -dr com.apple.quarantine "$TARGET" 2>/dev/null)"),
      Indent(4, R"(open -a "$TARGET")"),
      Indent(4, "exit 0"),
      Indent(2, "fi"),
      Indent(2, R"(hdiutil detach "$MNT" -quiet 2>/dev/null)"),
      "fi",
      "",
      R"(rm -rf "$MNT")",
      R"(open "$DMG")",
  });
  EXPECT_EQ(DmgInstallerScript(), want);
}

TEST(InstallScripts, ZipTemplateIsExact) {
  // Same flow as the disk image script, but it unpacks into the work folder, and on failure
  // reveals the archive with open -R instead of opening it.
  const std::string want = Lines({
      "",
      R"(PID="$1")",
      R"(ZIP="$2")",
      R"(DIR="$3")",
      R"(TARGET="$4")",
      "",
      R"(while kill -0 "$PID" 2>/dev/null; do)",
      Indent(2, "sleep 0.2"),
      "done",
      "",
      R"(if unzip -q "$ZIP" -d "$DIR" 2>/dev/null; then)",
      Indent(2, R"(SRC_APP=$(find "$DIR" -maxdepth 2 -name "*.app" | head -n 1))"),
      Indent(
          2,
          R"(if [ -n "$SRC_APP" ] && rm -rf "$TARGET" 2>/dev/null && cp -R "$SRC_APP" "$TARGET" 2>/dev/null; then)"),
      Indent(4, R"(rm -rf "$DIR")"),
      Indent(4, R"(xattr -dr com.apple.quarantine "$TARGET" 2>/dev/null)"),
      Indent(4, R"(open -a "$TARGET")"),
      Indent(4, "exit 0"),
      Indent(2, "fi"),
      "fi",
      "",
      R"(rm -rf "$DIR")",
      R"(open -R "$ZIP")",
  });
  EXPECT_EQ(ZipInstallerScript(), want);
}

TEST(InstallScripts, EveryScriptTakesItsValuesAsPositionalArguments) {
  for (std::string_view script :
       {DmgInstallerScript(), ZipInstallerScript(), TarInstallerScript()}) {
    EXPECT_THAT(std::string(script), ::testing::StartsWith("\nPID=\"$1\"\n"));
    // A printf-style placeholder left in the text would mean values get formatted into the script
    // itself.
    EXPECT_EQ(script.find("%s"), std::string_view::npos) << "no placeholder may remain";
    EXPECT_EQ(script.find("%d"), std::string_view::npos) << "no placeholder may remain";
    EXPECT_TRUE(script.ends_with("\n"));
  }
}

TEST(InstallScripts, ShellCommandKeepsTheScriptFixed) {
  const std::string hostile = "/tmp/a\"b$(touch x)`id`.dmg";
  std::vector<std::string> argv =
      ShellCommand(DmgInstallerScript(), 4242, {hostile, "/tmp/m", "/A.app"});
  // With sh -c the argument after the script becomes $0, so argv[3] is left unchecked and the pid
  // lands in $1. The hostile path arrives intact as $2 and is never parsed as shell text.
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[0], "sh");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], DmgInstallerScript());
  EXPECT_EQ(argv[4], "4242");
  EXPECT_EQ(argv[5], hostile);
  EXPECT_EQ(argv[6], "/tmp/m");
  EXPECT_EQ(argv[7], "/A.app");
}

TEST(PlanDarwinInstall, ChoosesTheScriptByPackageAndFindsTheBundle) {
  const std::string exe = "/Applications/Velmora.app/Contents/MacOS/velmora";
  struct Case {
    std::string package;
    std::string_view script;  // empty: opened for the user
    std::string work_prefix;
  };
  const std::vector<Case> cases = {
      {"/u/Velmora-0.3.0.dmg", DmgInstallerScript(), "/tmp/velmora_update_"},
      {"/u/Velmora-0.3.0.DMG", DmgInstallerScript(), "/tmp/velmora_update_"},
      {"/u/Velmora-0.3.0.zip", ZipInstallerScript(), "/tmp/velmora_zip_"},
      {"/u/Velmora-0.3.0.pkg", {}, ""},
      {"/u/Velmora-0.3.0.tar.gz", {}, ""},
  };
  for (const Case& c : cases) {
    // 77 is passed on as the pid, and 1234567890123 becomes the suffix of the work folder name.
    std::optional<DarwinInstall> plan = PlanDarwinInstall(c.package, exe, 77, 1234567890123);
    if (c.script.empty()) {
      EXPECT_FALSE(plan) << c.package;
      continue;
    }
    ASSERT_TRUE(plan) << c.package;
    EXPECT_EQ(plan->work_dir, c.work_prefix + "1234567890123");
    EXPECT_THAT(plan->argv,
                ::testing::ElementsAre("sh", "-c", std::string(c.script), ::testing::_, "77",
                                       c.package, plan->work_dir, "/Applications/Velmora.app"));
  }
}

TEST(PlanDarwinInstall, OutsideABundleThePackageIsOpened) {
  // An executable path with no .app in it gives no plan.
  EXPECT_FALSE(PlanDarwinInstall("/u/V.dmg", "/usr/local/bin/velmora", 1, 1));
  // The last ".app" counts.
  auto plan = PlanDarwinInstall("/u/V.dmg", "/x/Old.app/y/Velmora.app/Contents/MacOS/v", 1, 1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->argv.back(), "/x/Old.app/y/Velmora.app");
}

}  // namespace
}  // namespace velmora::updater
