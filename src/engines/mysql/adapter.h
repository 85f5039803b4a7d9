#pragma once

// MySQL servers for instances whose engine is "mysql": mysqld
// --initialize-insecure for a new data folder (root without a password),
// my.cnf from a fixed template, mysqld with MYSQL_HOME set to the config
// folder and its output appended to logs/stdout.log, mysqladmin shutdown to
// stop (a kill when that fails), a TCP connect to probe.

#include <string>

#include "engines/mysqld_family.h"

namespace velmora::mysql {

// The text of my.cnf. `base_dir` empty leaves the basedir line out. Fails,
// with nothing to write, when a name or path holds a line break or NUL.
Result<std::string> RenderConfig(const domain::Instance& inst, const std::string& base_dir);

class Adapter final : public engines::MysqldFamilyAdapter {
 public:
  Adapter();
  Status Initialize(const domain::Instance& inst) const override;

 protected:
  Result<std::string> RenderMyCnf(const domain::Instance& inst,
                                  const std::string& base_dir) const override;

 private:
  // Initialises `data_dir` (the staging folder) with the server.
  Status InitializeInto(const domain::Instance& inst, const std::string& data_dir) const;
};

}  // namespace velmora::mysql
