#pragma once

// MySQL servers for instances whose engine is "mysql": mysqld
// --initialize-insecure for a new data folder (root without a password),
// my.cnf from a fixed template, mysqld with MYSQL_HOME set to the config
// folder and its output appended to logs/stdout.log, mysqladmin shutdown to
// stop (a kill when that fails), a TCP connect to probe.

#include <string>

#include "manager/engine_runner.h"

namespace velmora::mysql {

// The text of my.cnf. `base_dir` empty leaves the basedir line out. Fails,
// with nothing to write, when a name or path holds a line break or NUL.
Result<std::string> RenderConfig(const domain::Instance& inst, const std::string& base_dir);

class Adapter final : public manager::EngineRunner {
 public:
  Result<std::vector<std::string>> AvailableVersions() const override;
  domain::ConnectionDetails ConnectionDetails(const domain::Instance& inst) const override;
  Result<std::string> EngineBinPath(const std::string& version) const override;
  Status Initialize(const domain::Instance& inst) const override;
  bool IsRunning(const domain::Instance& inst) const override;
  Result<manager::ServerProcess> Start(const domain::Instance& inst) const override;
  Status Stop(const domain::Instance& inst) const override;
  domain::EngineType Type() const override;
  Status ValidatePort(std::int64_t port) const override;
  Status WriteConfig(const domain::Instance& inst) const override;

 private:
  Result<std::string> BinExe(const std::string& version, const std::string& tool) const;
  Result<std::string> EngineBaseDir(const std::string& version) const;
  Status WriteConfigFile(const domain::Instance& inst) const;
};

}  // namespace velmora::mysql
