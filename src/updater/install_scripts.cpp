#include "updater/install_scripts.h"

namespace velmora::updater {

std::string_view DmgInstallerScript() {
  return R"SH(
PID="$1"
DMG="$2"
MNT="$3"
TARGET="$4"

while kill -0 "$PID" 2>/dev/null; do
  sleep 0.2
done

if hdiutil attach "$DMG" -nobrowse -mountpoint "$MNT" -quiet; then
  SRC_APP=$(find "$MNT" -maxdepth 2 -name "*.app" | head -n 1)
  if [ -n "$SRC_APP" ] && rm -rf "$TARGET" 2>/dev/null && cp -R "$SRC_APP" "$TARGET" 2>/dev/null; then
    hdiutil detach "$MNT" -quiet 2>/dev/null
    rm -rf "$MNT"
    xattr -dr com.apple.quarantine "$TARGET" 2>/dev/null
    open -a "$TARGET"
    exit 0
  fi
  hdiutil detach "$MNT" -quiet 2>/dev/null
fi

rm -rf "$MNT"
open "$DMG"
)SH";
}

std::string_view ZipInstallerScript() {
  return R"SH(
PID="$1"
ZIP="$2"
DIR="$3"
TARGET="$4"

while kill -0 "$PID" 2>/dev/null; do
  sleep 0.2
done

if unzip -q "$ZIP" -d "$DIR" 2>/dev/null; then
  SRC_APP=$(find "$DIR" -maxdepth 2 -name "*.app" | head -n 1)
  if [ -n "$SRC_APP" ] && rm -rf "$TARGET" 2>/dev/null && cp -R "$SRC_APP" "$TARGET" 2>/dev/null; then
    rm -rf "$DIR"
    xattr -dr com.apple.quarantine "$TARGET" 2>/dev/null
    open -a "$TARGET"
    exit 0
  fi
fi

rm -rf "$DIR"
open -R "$ZIP"
)SH";
}

// The new folder is unpacked completely into the staging folder first; the
// old one is only renamed aside, and renamed back when the new one cannot
// take its place. The staging folder sits beside the application folder, so
// both renames stay on one file system. Both the old application and a
// package may hold read-only folders, which rm cannot empty: every clean-up
// makes them writable first. When the old folder cannot be renamed back, it
// is the only copy of the application left, so the script stops there and
// keeps it in the staging folder.
std::string_view TarInstallerScript() {
  return R"SH(
PID="$1"
PKG="$2"
DIR="$3"
TARGET="$4"
EXE="$5"

while kill -0 "$PID" 2>/dev/null; do
  sleep 0.2
done

clean() {
  chmod -R u+w "$1" 2>/dev/null
  rm -rf "$1"
}

if mkdir "$DIR/new" && tar -xzf "$PKG" -C "$DIR/new" --no-same-owner 2>/dev/null; then
  MARK=$(find "$DIR/new" -mindepth 2 -maxdepth 3 -type f -name .velmora-app | head -n 1)
  SRC_APP="${MARK%/*}"
  if [ -n "$MARK" ] && [ -x "$SRC_APP/$EXE" ] && mv -T "$TARGET" "$DIR/old" 2>/dev/null; then
    if mv -T "$SRC_APP" "$TARGET" 2>/dev/null; then
      clean "$DIR"
      setsid "$TARGET/$EXE" </dev/null >/dev/null 2>&1 &
      exit 0
    fi
    if ! mv -T "$DIR/old" "$TARGET" 2>/dev/null; then
      clean "$DIR/new"
      exit 1
    fi
  fi
fi

clean "$DIR"
xdg-open "$PKG"
)SH";
}

std::vector<std::string> ShellCommand(std::string_view script, pid_t pid,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sh", "-c", std::string(script), "velmora-update",
                                   std::to_string(pid)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace velmora::updater

namespace velmora::updater {

std::optional<DarwinInstall> PlanDarwinInstall(const std::string& package,
                                               const std::string& executable, pid_t pid,
                                               int64_t now_ns) {
  const size_t app = executable.rfind(".app");
  if (app == std::string::npos) return std::nullopt;
  const std::string bundle = executable.substr(0, app + 4);

  std::string lower = package;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  DarwinInstall plan;
  if (lower.ends_with(".dmg")) {
    plan.work_dir = "/tmp/velmora_update_" + std::to_string(now_ns);
    plan.argv = ShellCommand(DmgInstallerScript(), pid, {package, plan.work_dir, bundle});
  } else if (lower.ends_with(".zip")) {
    plan.work_dir = "/tmp/velmora_zip_" + std::to_string(now_ns);
    plan.argv = ShellCommand(ZipInstallerScript(), pid, {package, plan.work_dir, bundle});
  } else {
    return std::nullopt;
  }
  return plan;
}

}  // namespace velmora::updater
