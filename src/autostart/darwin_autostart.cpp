/*
 * Manages launch at login on macOS by writing or deleting a launchd property list under the user's
 * home folder. Enable resolves the executable, builds the plist from it with XmlEscape applied,
 * creates the LaunchAgents folder and writes the file. IsEnabled only checks whether that file
 * exists, and Disable removes it.
 */
#include "autostart/darwin_autostart.h"

#include "autostart/remove_file.h"
#include "engines/files.h"

namespace velmora::autostart {
namespace {

std::string XmlEscape(std::string_view text) {
  std::string out;
  // Escaping only lengthens the text, so the input size is a lower bound for the output; for
  // example "a&b" becomes "a&amp;b".
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string PlistContent(std::string_view executable_path) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.velmora.app</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>{}</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>ProcessType</key>\n"
      "    <string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n",
      XmlEscape(executable_path));
}

Result<std::string> DarwinAutostart::plistPath() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  // The file name under the home folder is fixed: with home "/Users/u" the path is
  // "/Users/u/Library/LaunchAgents/com.velmora.app.plist".
  return *home + "/Library/LaunchAgents/com.velmora.app.plist";
}

Result<bool> DarwinAutostart::IsEnabled() {
  auto path = plistPath();
  if (!path) return Fail(path.error());
  return engines::Exists(*path);
}

Status DarwinAutostart::Enable() {
  auto exe = ExecutablePath();
  if (!exe) return Fail(Wrap("resolve executable: ", exe.error()));
  auto path = plistPath();
  if (!path) return Fail(path.error());
  // The parent folder is cut at the last slash and created before writing, so a fresh account
  // without a LaunchAgents folder still works.
  std::string dir = path->substr(0, path->rfind('/'));
  if (auto made = engines::MkdirAll(dir, 0755); !made) {
    return Fail(Wrap("create LaunchAgents directory: ", made.error()));
  }
  return engines::WriteFile(*path, PlistContent(*exe));
}

Status DarwinAutostart::Disable() {
  auto path = plistPath();
  if (!path) return Fail(path.error());
  if (auto removed = detail::RemoveFile(*path); !removed) {
    return Fail(Wrap("remove plist: ", removed.error()));
  }
  return Ok();
}

}  // namespace velmora::autostart
