#pragma once

// Opens a terminal window whose search path starts with an engine version's
// executables, so the engine's client tools run from it.
//
// Linux: writes ROOT/tmp/terminal-ID.sh (mode 0755), a POSIX shell script
// that exports the variables and starts the user's shell, and runs it in the
// first terminal emulator found among $TERMINAL, x-terminal-emulator,
// gnome-terminal, konsole, xfce4-terminal and xterm.
// macOS: asks Terminal through osascript and falls back to a .command file.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/launch.h"

namespace velmora::desktop {

struct TerminalRequest {
  std::string instance_id;
  std::string instance_name;
  std::string bin_dir;    // the engine version's executables
  std::string data_root;  // the application-data root; the script goes in its tmp folder
};

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  virtual Status Open(const TerminalRequest& request) = 0;
};

// This system's launcher; `launch` is the seam tests replace.
std::unique_ptr<TerminalLauncher> SystemTerminal(LaunchFunc launch = LaunchDetached);

// 'text' for a POSIX shell: single quotes, each ' written as '\''. Nothing
// inside is expanded, whatever the text holds.
std::string ShellSingleQuote(std::string_view text);

// The Linux command file's text for a request.
std::string TerminalScript(const TerminalRequest& request);

// The argument vector that runs `script` in the emulator at `emulator_path`;
// `emulator_name` (the base name it was found under) picks the option style.
std::vector<std::string> EmulatorArgv(const std::string& emulator_path,
                                      const std::string& emulator_name, const std::string& script);

}  // namespace velmora::desktop
