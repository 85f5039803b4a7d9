#include "autostart/xdg_autostart.h"

#include <cstdlib>

#include "autostart/remove_file.h"
#include "engines/files.h"

namespace velmora::autostart {
namespace {

// Exec= quoting: the argument goes in double quotes with `"`, "`", "$" and
// "\" backslash-escaped; "%" is doubled because Exec expands field codes.
// Then the value goes through the general string escaping of desktop
// entries, which is applied before the quoting when the file is read, so
// each backslash is doubled again and control characters use their escapes.
std::string ExecValue(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string DesktopEntryContent(std::string_view executable_path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Velmora\n"
      "Comment=Local database servers without containers\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      ExecValue(executable_path));
}

Result<std::string> XdgAutostart::entryPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config != nullptr && *config == '/') {
    base = config;
  } else {
    auto home = HomeDir();
    if (!home) return Fail(home.error());
    base = *home + "/.config";
  }
  return base + "/autostart/com.velmora.app.desktop";
}

Result<bool> XdgAutostart::IsEnabled() {
  auto path = entryPath();
  if (!path) return Fail(path.error());
  return engines::Exists(*path);
}

Status XdgAutostart::Enable() {
  auto exe = ExecutablePath();
  if (!exe) return Fail(Wrap("resolve executable: ", exe.error()));
  auto path = entryPath();
  if (!path) return Fail(path.error());
  std::string dir = path->substr(0, path->rfind('/'));
  if (auto made = engines::MkdirAll(dir, 0755); !made) {
    return Fail(Wrap("create autostart directory: ", made.error()));
  }
  return engines::WriteFile(*path, DesktopEntryContent(*exe));
}

Status XdgAutostart::Disable() {
  auto path = entryPath();
  if (!path) return Fail(path.error());
  if (auto removed = detail::RemoveFile(*path); !removed) {
    return Fail(Wrap("remove desktop entry: ", removed.error()));
  }
  return Ok();
}

}  // namespace velmora::autostart
