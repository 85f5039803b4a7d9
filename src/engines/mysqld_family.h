#pragma once

// What MySQL and MariaDB servers have in common: the tool folder found by
// the server's name, my.cnf in the config folder, the "mysql" system folder
// as the sign of an initialised data folder, the server run on my.cnf with
// MYSQL_HOME set and its output appended to logs/stdout.log, the admin
// tool's shutdown over TCP to stop (a kill of our stored server when that
// fails), the server's greeting on a new connection to probe. Each engine
// brings its tool names, its my.cnf and its way of making a data folder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/engine_runner.h"
#include "engines/process.h"

namespace velmora::engines {

// The names that tell one engine of the family from another.
struct MysqldFamily {
  std::string_view engine;     // the engine key, also the word in its error texts
  std::string_view server;     // the server tool ("mysqld"), named in "start mysqld: "
  std::string_view admin;      // the admin tool ("mysqladmin"), named in "mysqladmin shutdown: "
  std::string_view error_log;  // the server's error log in the log folder, as my.cnf names it
  std::string_view pid_file;   // the server's pid file in the run folder, as my.cnf names it
  // Executables whose folder is the engine's bin folder, tried in order.
  std::span<const std::string_view> server_names;
  // A tool and the older name it may have instead in some distributions.
  std::span<const std::pair<std::string_view, std::string_view>> aliases;
  // Options given to the admin tool before the shutdown arguments.
  std::span<const std::string_view> admin_options;
};

class MysqldFamilyAdapter : public EngineRunner {
 public:
  Result<std::vector<std::string>> AvailableVersions() const override;
  domain::ConnectionDetails ConnectionDetails(const domain::Instance& inst) const override;
  Result<std::string> EngineBinPath(const std::string& version) const override;
  bool IsRunning(const domain::Instance& inst) const override;
  std::string PidFilePath(const domain::Instance& inst) const override;
  Result<ServerProcess> Start(const domain::Instance& inst) const override;
  Status Stop(const domain::Instance& inst) const override;
  domain::EngineType Type() const override;
  Status ValidatePort(std::int64_t port) const override;
  Status WriteConfig(const domain::Instance& inst) const override;

 protected:
  explicit MysqldFamilyAdapter(const MysqldFamily& family) : family_(family) {}

  // `tool` in the version's bin folder; when it is not there but its older
  // name is, that one.
  Result<std::string> BinExe(const std::string& version, std::string_view tool) const;
  // The distribution's base folder: the parent of a bin folder named "bin",
  // else the bin folder itself.
  Result<std::string> EngineBaseDir(const std::string& version) const;
  // How an initialisation begins. nullopt when the data folder already holds
  // the system folder (nothing to do); otherwise the staging folder beside
  // the data folder, made anew (0750) and empty, for the server to
  // initialise. Only a marker that is certainly absent lets an
  // initialisation begin: one that cannot be examined is an error and the
  // folder is left alone.
  Result<std::optional<std::string>> BeginInitialize(const domain::Instance& inst) const;
  // Ends an initialisation into `staging`: on success the staging folder
  // replaces the data folder (which lacked the system folder, so nothing in
  // it was data); on failure it is removed.
  Status FinishInitialize(const domain::Instance& inst, const std::string& staging,
                          bool succeeded) const;
  // Makes the config, log and run folders and the server's temporary
  // folder, and writes my.cnf.
  Status WriteConfigFile(const domain::Instance& inst) const;
  // A launch of the server on the instance's my.cnf, `args` after
  // --defaults-file and the instance's own temporary folder, with
  // MYSQL_HOME set to the config folder.
  SpawnOptions ServerCommand(const std::string& server_exe, const domain::Instance& inst,
                             std::vector<std::string> args = {}) const;
  // Runs the server to make a data folder. A failure is worded by
  // ToolFailure as "<what> failed: ..." from the server's output and what
  // it wrote to its error log meanwhile; its output is added to
  // logs/stdout.log.
  Status RunInitialization(const domain::Instance& inst, SpawnOptions options,
                           std::string_view what) const;

  // The text of my.cnf; `base_dir` is empty when the engine is not installed.
  virtual Result<std::string> RenderMyCnf(const domain::Instance& inst,
                                          const std::string& base_dir) const = 0;

 private:
  MysqldFamily family_;
};

}  // namespace velmora::engines
