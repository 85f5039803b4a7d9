#pragma once

// A process id read back from the store may be stale: the server it named can
// be long gone and the number reused by any other program. Before anything
// signals a stored id it asks here whether the id still names one of our
// engine servers, that is a live process whose executable lies under the
// engines folder. Anything else is treated as a server that is gone.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::engines {

// True when `pid` names a live process whose executable (/proc/PID/exe,
// symbolic links resolved) lies inside `engines_root`.
bool IsEngineProcessUnder(std::int64_t pid, const std::string& engines_root);

// The same check against paths::EnginesRoot().
bool IsEngineProcess(std::int64_t pid);

// True when `pid` is an engine process (as above) whose command line names
// one of `folders` (the folder itself or a path inside it, as given or with
// symbolic links resolved; a relative path from the process's working
// folder). An engine server is launched with its instance's
// configuration or data folder on its command line; a client run from the
// engines folder, or the server of another instance, names neither.
bool IsInstanceServerUnder(std::int64_t pid, const std::vector<std::string>& folders,
                           const std::string& engines_root);
bool IsInstanceServer(std::int64_t pid, const std::vector<std::string>& folders);

// True only when `pid` names a live process whose working folder is known
// and is not `folder` (symbolic links resolved). A PostgreSQL server works
// in its data folder, and so do its backends; a process that works
// elsewhere is none of them. False when the process is gone or its working
// folder cannot be read (another account's process): nothing is proven.
bool WorksOutside(std::int64_t pid, const std::string& folder);

// Sends `sig` to the engine server `pid` and, when it leads its own process
// group (as every server launched through engines::Command does), to the
// whole group, so no backend or helper outlives it. Returns false, sending
// nothing, when `pid` does not name one of our engine servers.
bool SignalEngineServerUnder(std::int64_t pid, int sig, const std::string& engines_root);
bool SignalEngineServer(std::int64_t pid, int sig = SIGKILL);

// Sends `sig` to the engine server `pid` alone, after the same check: a
// shutdown request, which the server passes on to its own helpers in order.
bool SignalEngineServerAloneUnder(std::int64_t pid, int sig, const std::string& engines_root);
bool SignalEngineServerAlone(std::int64_t pid, int sig);

// Waits for one process to end. The process is pinned when the watch is
// made, so a later program that is given the same number is never mistaken
// for it. A process that has exited but is not yet reaped counts as ended.
class ExitWatch {
 public:
  explicit ExitWatch(std::int64_t pid);
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();
  // True once the process has ended (at once when it was already gone when
  // the watch was made); false when it still runs after `limit`.
  bool WaitExit(std::chrono::milliseconds limit) const;
  // True when the process was there to pin when the watch was made.
  bool Pinned() const { return fd_ >= 0; }
  // The descriptor that turns readable once the process has ended, for a
  // caller that waits on it beside other descriptors; -1 when not pinned.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A watch on `pid` when it names one of our live engine servers, else null:
// a stop waits for our server, never for whatever program holds the number.
std::unique_ptr<ExitWatch> WatchEngineServer(std::int64_t pid);

}  // namespace velmora::engines
