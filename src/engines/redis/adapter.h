#pragma once

// Redis servers for instances whose engine is "redis": redis.conf from a
// fixed template, redis-server in the foreground with the data folder as its
// working folder and its output appended to logs/redis.log, redis-cli to
// stop (waited for while the server saves; SIGTERM, on which it saves too,
// when redis-cli is turned away), a PING over TCP to probe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engines/engine_runner.h"

namespace velmora::redis {

// The text of redis.conf for an instance. Fails, with nothing to write, when
// the name holds a line break or NUL.
Result<std::string> RenderConfig(const domain::Instance& inst);

// The process id that the Redis server answering on 127.0.0.1:port reports
// for itself (`process_id` of INFO server). A server started before its
// configuration named a pid file keeps none, so this is how it is told to be
// ours or not. nullopt
// when nothing answers, the answer is not Redis's, or it names no process.
std::optional<std::int64_t> ServerProcessId(std::int64_t port);

class Adapter final : public engines::EngineRunner {
 public:
  Result<std::vector<std::string>> AvailableVersions() const override;
  domain::ConnectionDetails ConnectionDetails(const domain::Instance& inst) const override;
  Result<std::string> EngineBinPath(const std::string& version) const override;
  Status Initialize(const domain::Instance& inst) const override;
  bool IsRunning(const domain::Instance& inst) const override;
  engines::Readiness Probe(const domain::Instance& inst) const override;
  std::string PidFilePath(const domain::Instance& inst) const override;
  std::optional<std::int64_t> ReportedServerPid(const domain::Instance& inst) const override;
  Result<engines::ServerProcess> Start(const domain::Instance& inst) const override;
  Status Stop(const domain::Instance& inst) const override;
  domain::EngineType Type() const override;
  Status ValidatePort(std::int64_t port) const override;
  Status WriteConfig(const domain::Instance& inst) const override;

 private:
  Result<std::string> BinExe(const std::string& version, const std::string& tool) const;
  Status WriteConfigFile(const domain::Instance& inst) const;
  // True once the server answering on the instance's port is gone, within
  // `limit` (IsRunning asked every 100 ms).
  bool WaitGoneFromPort(const domain::Instance& inst, std::chrono::milliseconds limit) const;
};

}  // namespace velmora::redis
