#pragma once

// The contract between the instance manager and the engine adapters. One
// adapter value per engine serves every instance of that engine from any
// number of threads at once: adapters keep no state, work only from the
// instance record handed in (a read-only snapshot) and what is on disk, and
// never touch the store or send events.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/connection_details.h"
#include "domain/instance.h"
#include "domain/types.h"

namespace velmora::engines {

class Process;  // engines/process.h

// The innermost cause of a Stop that the server refused because it could
// not keep its data (a snapshot it could not write): the server still runs,
// and ending it by force would lose what it holds. Tested with Error::Is.
inline constexpr std::string_view kStopRefused = "the server refused to stop";

// The innermost cause of a Stop that gave up on a server which did no work
// at all for the stall limit (a frozen or wedged one): it still runs, and
// only the caller decides to end it by force.
inline constexpr std::string_view kServerStalled = "the server made no progress";

// The innermost cause of a Stop that gave up after kStopCap on a server that
// was still working on its way out (a long save or checkpoint): it will stop
// by itself, and must not be ended by force.
inline constexpr std::string_view kServerStillWorking =
    "the server is still saving its data and will stop by itself";

// The longest a stop waits, however busy its server; a server that does no
// work for the stall limit (engines/progress.h) is given up on long before.
inline constexpr std::chrono::minutes kStopCap{5};

// What a server says of itself when asked whether it is ready.
enum class Readiness {
  kDown,     // nothing answers, or not as this engine's server
  kLoading,  // the server runs but is still loading its data or recovering
  kReady,    // it accepts clients
};

// A launched server. The adapter's own waiter thread holds a reference until
// the server exits (and reaps it); the manager keeps one to read the pid.
using ServerProcess = std::shared_ptr<engines::Process>;

class EngineRunner {
 public:
  virtual ~EngineRunner() = default;

  // The engine's versions in the manifest's order (newest first). Asked only
  // when the current manifest lists none.
  virtual Result<std::vector<std::string>> AvailableVersions() const = 0;

  // How a client reaches the instance. Never fails.
  virtual domain::ConnectionDetails ConnectionDetails(const domain::Instance& inst) const = 0;

  // The folder holding the engine's executables for `version`. An error means
  // exactly "this version is not installed"; no side effects.
  virtual Result<std::string> EngineBinPath(const std::string& version) const = 0;

  // Creates and initialises the data folder and writes the configuration.
  // An already initialised data folder is left untouched, so it may repeat.
  virtual Status Initialize(const domain::Instance& inst) const = 0;

  // True when the server answers at the instance's port. Returns promptly
  // and never fails; while a server starts it is asked up to a hundred times
  // a second, so until the server is ready it must cost next to nothing and
  // leave nothing in the server's log.
  virtual bool IsRunning(const domain::Instance& inst) const = 0;

  // Launches the server in the background without waiting for readiness; the
  // handle's pid is the server's. On error no server process was launched.
  virtual Result<ServerProcess> Start(const domain::Instance& inst) const = 0;

  // Graceful shutdown with the engine's own means; success means the server
  // has stopped. A request that the engine's tool cannot deliver (missing,
  // failing, turned away by a password) goes to the server at once as its
  // ShutdownSignal. Waits as long as the server keeps working, never ends it by
  // force, and fails with kServerStalled or kServerStillWorking as the cause
  // when it gives up on a server that still runs (see those). On any other
  // error the manager probes and may kill by process id, except after an
  // error caused by kStopRefused.
  virtual Status Stop(const domain::Instance& inst) const = 0;

  // Whether the server at the instance's port is ready, still loading, or
  // not there; IsRunning is the same as kReady. As cheap as IsRunning.
  virtual Readiness Probe(const domain::Instance& inst) const {
    return IsRunning(inst) ? Readiness::kReady : Readiness::kDown;
  }

  // The file in which the instance's server records its process id, and
  // which it removes on a clean shutdown; empty when the engine keeps none.
  virtual std::string PidFilePath(const domain::Instance& /*inst*/) const { return {}; }

  // The process id that the server answering at the instance's port gives
  // of itself when asked, for an engine that says it; nullopt when the engine
  // does not, or nothing answers. A server started before its configuration
  // named a pid file keeps none, and is found by this. Returns promptly.
  virtual std::optional<std::int64_t> ReportedServerPid(const domain::Instance& /*inst*/) const {
    return std::nullopt;
  }

  // The signal that asks the engine's server for its own clean shutdown.
  virtual int ShutdownSignal() const { return SIGTERM; }

  // The adapter's engine key.
  virtual domain::EngineType Type() const = 0;

  // Fails when the port is outside 1024..65535 or cannot be bound on
  // 127.0.0.1 right now.
  virtual Status ValidatePort(std::int64_t port) const = 0;

  // Rewrites the configuration file from the record (name and port may have
  // changed since the last write).
  virtual Status WriteConfig(const domain::Instance& inst) const = 0;
};

}  // namespace velmora::engines
