/*
 * Opens a macOS Terminal window whose PATH starts with the engine's bin folder. It first tells
 * Terminal through osascript; if that run fails, it writes ROOT/tmp/terminal-ID.command and hands
 * that file to open.
 */
#include "base/quote.h"
#include "desktop/script_file.h"
#include "desktop/terminal.h"
#include "engines/process.h"

namespace velmora::desktop {
namespace {

// Terminal is scripted through osascript; when that fails, a .command file
// that Terminal opens by default does the same.
class MacTerminal : public TerminalLauncher {
 public:
  explicit MacTerminal(LaunchFunc launch) : launch_(std::move(launch)) {}

  Status Open(const TerminalRequest& request) override {
    // Quote is applied twice: once to the folder inside the shell line, and once to the whole line
    // as the argument of do script.
    std::string export_line = fmt::format("export PATH={}:$PATH", Quote(request.bin_dir));
    std::string script = fmt::format(
        "tell application \"Terminal\" to do script {}\ntell application \"Terminal\" to activate",
        Quote(export_line));
    auto run = engines::CombinedOutput({.path = "osascript", .args = {"-e", script}});
    if (run.Ok()) return Ok();

    std::string dir = request.data_root + "/tmp";
    std::string file = fmt::format("{}/terminal-{}.command", dir, request.instance_id);
    std::string content =
        fmt::format("#!/bin/bash\nexport PATH={}:$PATH\nexec $SHELL\n", Quote(request.bin_dir));
    // When the fallback file cannot be written, the error returned is the earlier osascript
    // failure, not the write error.
    if (!WriteScriptFile(dir, file, content)) {
      return Fail(Wrap("failed to open terminal: ", run.status.error()));
    }
    return launch_({"open", file});
  }

 private:
  LaunchFunc launch_;
};

}  // namespace

std::unique_ptr<TerminalLauncher> SystemTerminal(LaunchFunc launch) {
  return std::make_unique<MacTerminal>(std::move(launch));
}

}  // namespace velmora::desktop
