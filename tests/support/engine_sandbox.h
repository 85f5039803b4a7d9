#pragma once

// A throw-away application-data root for engine adapter tests.
//
//   velmora::testing::EngineSandbox box;                  // VELMORA_DATA_DIR -> temp folder
//   auto inst = box.MakeInstance("redis", "7.0", "dev", port);
//   auto proc = adapter.Start(inst);
//   box.Track((*proc)->Pid());
//
// Whatever happens in the test, the destructor kills every tracked process
// group and every process running an executable from the sandbox's engines
// folder, waits until they are gone, restores VELMORA_DATA_DIR and removes
// the folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/instance.h"
#include "engines/engine_runner.h"
#include "engines/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::testing {

// How long a test waits for a server that is starting to be ready: far
// beyond any start on an idle machine, so that one on a heavily loaded
// machine still makes it. A server that exits meanwhile ends the wait.
inline constexpr std::chrono::seconds kServerReadyLimit{180};

class EngineSandbox {
 public:
  EngineSandbox();
  ~EngineSandbox();
  EngineSandbox(const EngineSandbox&) = delete;
  EngineSandbox& operator=(const EngineSandbox&) = delete;

  // The data root (VELMORA_DATA_DIR while the sandbox lives).
  std::string Root() const;
  // An instance record with a fresh id whose folders lie under
  // ROOT/instances/ID (not created).
  domain::Instance MakeInstance(const std::string& engine, const std::string& version,
                                const std::string& name, std::int64_t port) const;
  // Kills this process group at teardown.
  void Track(pid_t pgid);
  // Starts the instance's server with `runner`, tracks its group and waits
  // until the runner finds it answering, the server's own sign that it is
  // ready. The wait ends early when the server exits and at the latest after
  // `limit`. Either is recorded as a failure in the test, with the content
  // of `log_path` when given; a start failure gives nullptr.
  engines::ServerProcess StartServer(const engines::EngineRunner& runner,
                                     const domain::Instance& inst, std::chrono::milliseconds limit,
                                     const std::string& log_path = "");
  // Kills every tracked group and every engine process of the sandbox now.
  void KillAll();

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  std::vector<pid_t> groups_;
};

// Stops `inst` with a stored pid that names a program which is none of our
// servers (a tracked sleep): the stop must succeed and leave that program
// running.
::testing::AssertionResult StopSparesForeignPid(EngineSandbox& box,
                                                const engines::EngineRunner& runner,
                                                domain::Instance inst);

// Live (non-zombie) processes whose process group is `pgid`.
std::vector<pid_t> GroupMembers(pid_t pgid);
// Live (non-zombie) processes whose executable lies under `root`.
std::vector<pid_t> ProcessesUnder(const std::string& root);
// Success once no process runs from under `root`, within `limit` (a server's
// last children may take a moment after it to end); else a failure naming
// what is left, by pid and command line.
::testing::AssertionResult NoProcessesLeftUnder(const std::string& root,
                                                std::chrono::milliseconds limit);
// Success once `ready` holds. A failure as soon as `server` has exited
// without it (naming the exit status), or once `limit` has passed; either
// carries the content of `log_path`, when given.
::testing::AssertionResult WaitServerReady(engines::Process& server,
                                           const std::function<bool()>& ready,
                                           std::chrono::milliseconds limit,
                                           const std::string& log_path = "");
// True once `pid` shows `program` as the first word of its command line,
// false when it has ended first or does not within `limit`. A spawn returns once the child has
// left our memory, a moment before the kernel shows the new program's
// command line: until then no ownership check can tell whose process it is,
// and a loaded machine stretches that moment past whatever a test does next.
bool WaitShowsCommandLine(pid_t pid, const std::string& program,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
// True when `pid` is alive and not a zombie.
bool Alive(pid_t pid);
// Polls `pred` every 20 ms until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace velmora::testing
