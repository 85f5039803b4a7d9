#pragma once

// Helpers for the manager's tests on real engines.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engines/command.h"
#include "engines/process.h"
#include "paths/paths.h"

namespace velmora::manager::testing {

// Process ids whose executable lies under `dir` (resolved), this one excluded.
inline std::vector<pid_t> ProcessesUnder(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  std::string root = std::filesystem::weakly_canonical(dir, ec).string() + "/";
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec2).string();
    if (ec2) continue;
    if (exe.starts_with(root)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Kills every process under the engines folder: the last line of defence so a
// failing test leaves nothing running.
inline void KillEnginesUnder(const std::string& dir) {
  for (pid_t pid : ProcessesUnder(dir)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

// Runs a client tool from the engine's own bin folder; its output and status.
inline engines::ToolRun RunClient(const std::string& bin_dir, const std::string& tool,
                                  std::vector<std::string> args) {
  return engines::CombinedOutput(
      engines::Command(bin_dir, paths::Join({bin_dir, tool}), std::move(args)));
}

}  // namespace velmora::manager::testing
