#pragma once

// PostgreSQL servers for instances whose engine is "postgresql": initdb for
// a new data folder, postgresql.conf from a fixed template, the server with
// its output appended to logs/server.log, the superuser roles postgres and
// dev made after every start, pg_ctl to stop, the server's own state line
// and one connection to probe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engines/engine_runner.h"

namespace velmora::postgres {

// The text of postgresql.conf for an instance. Fails, with nothing to write,
// when the name or data folder holds a line break or NUL.
Result<std::string> RenderConfig(const domain::Instance& inst);

class Adapter final : public engines::EngineRunner {
 public:
  Result<std::vector<std::string>> AvailableVersions() const override;
  domain::ConnectionDetails ConnectionDetails(const domain::Instance& inst) const override;
  Result<std::string> EngineBinPath(const std::string& version) const override;
  Status Initialize(const domain::Instance& inst) const override;
  bool IsRunning(const domain::Instance& inst) const override;
  engines::Readiness Probe(const domain::Instance& inst) const override;
  std::string PidFilePath(const domain::Instance& inst) const override;
  int ShutdownSignal() const override { return SIGINT; }
  Result<engines::ServerProcess> Start(const domain::Instance& inst) const override;
  Status Stop(const domain::Instance& inst) const override;
  domain::EngineType Type() const override;
  Status ValidatePort(std::int64_t port) const override;
  Status WriteConfig(const domain::Instance& inst) const override;

 private:
  Result<std::string> BinExe(const std::string& version, const std::string& tool) const;
  Status WriteConfigFile(const domain::Instance& inst) const;
  // Waits until the server accepts connections, then makes the missing one
  // of the superusers postgres and dev. Ends early when the server does or
  // a stop comes: `stopped_within(wait)` waits at most `wait` (0: only
  // looks) and tells whether one has.
  void EnsureRoles(const domain::Instance& inst, const std::weak_ptr<engines::Process>& server,
                   const std::function<bool(std::chrono::milliseconds)>& stopped_within) const;
};

}  // namespace velmora::postgres
