/*
 * Opens a Linux terminal window by writing the TerminalScript text under ROOT/tmp and running it
 * in the first emulator found on PATH. $TERMINAL, when set and non-empty, is tried before the
 * fixed list.
 */
#include <cstdlib>

#include "desktop/script_file.h"
#include "desktop/terminal.h"

namespace velmora::desktop {
namespace {

class LinuxTerminal : public TerminalLauncher {
 public:
  explicit LinuxTerminal(LaunchFunc launch) : launch_(std::move(launch)) {}

  Status Open(const TerminalRequest& request) override {
    std::string dir = request.data_root + "/tmp";
    std::string script = fmt::format("{}/terminal-{}.sh", dir, request.instance_id);
    // The script is written before any emulator is looked for, so it exists even when none is
    // found.
    if (auto written = WriteScriptFile(dir, script, TerminalScript(request)); !written) {
      return Fail(Wrap("failed to open terminal: ", written.error()));
    }
    std::vector<std::string> candidates;
    if (const char* chosen = std::getenv("TERMINAL"); chosen != nullptr && *chosen != '\0') {
      candidates.emplace_back(chosen);
    }
    for (const char* name :
         {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"}) {
      candidates.emplace_back(name);
    }
    for (const auto& candidate : candidates) {
      std::string found = FindExecutable(candidate);
      if (found.empty()) continue;
      // The option style follows the candidate's base name, not the resolved path:
      // TERMINAL=/opt/bin/xfce4-terminal gives "xfce4-terminal" and the -x form.
      std::string base = candidate.substr(candidate.rfind('/') + 1);
      // Only the first emulator found is launched; if it fails, its error is returned and the
      // remaining candidates are not tried.
      if (auto launched = launch_(EmulatorArgv(found, base, script)); !launched) {
        return Fail(Wrap("failed to open terminal: ", launched.error()));
      }
      return Ok();
    }
    return Fail(
        Error("failed to open terminal: no terminal emulator found (looked for $TERMINAL, "
              "x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal and xterm)"));
  }

 private:
  LaunchFunc launch_;
};

}  // namespace

std::unique_ptr<TerminalLauncher> SystemTerminal(LaunchFunc launch) {
  return std::make_unique<LinuxTerminal>(std::move(launch));
}

}  // namespace velmora::desktop
