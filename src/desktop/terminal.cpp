#include "desktop/terminal.h"

#include <filesystem>

namespace velmora::desktop {

std::string ShellSingleQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string TerminalScript(const TerminalRequest& request) {
  std::string lib =
      std::filesystem::path(request.bin_dir).parent_path().append("lib").lexically_normal();
  // Every value is single-quoted; only $PATH, $LD_LIBRARY_PATH and $SHELL,
  // which the user's own session set, are left for the shell to expand.
  return fmt::format(
      "#!/bin/sh\n"
      "export PATH={}:{}:\"$PATH\"\n"
      "export LD_LIBRARY_PATH={}\"${{LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}}\"\n"
      "export VELMORA_INSTANCE={}\n"
      "exec \"${{SHELL:-/bin/sh}}\"\n",
      ShellSingleQuote(request.bin_dir), ShellSingleQuote(lib), ShellSingleQuote(lib),
      ShellSingleQuote(request.instance_name));
}

std::vector<std::string> EmulatorArgv(const std::string& emulator_path,
                                      const std::string& emulator_name, const std::string& script) {
  if (emulator_name == "gnome-terminal") return {emulator_path, "--", script};
  if (emulator_name == "xfce4-terminal") return {emulator_path, "-x", script};
  // x-terminal-emulator, konsole, xterm and most others take -e PROGRAM.
  return {emulator_path, "-e", script};
}

}  // namespace velmora::desktop
