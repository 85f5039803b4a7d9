#pragma once

// MariaDB servers for instances whose engine is "mariadb": a data folder
// made by feeding the distribution's bootstrap scripts to the server in
// bootstrap mode, my.cnf from a fixed template, the server with its output
// appended to logs/stdout.log, the admin tool's shutdown to stop (a kill when
// that fails), a TCP connect to probe. Distributions that name their tools
// the MySQL way (mysqld, mysqladmin) work the same.

#include <string>

#include "engines/mysqld_family.h"

namespace velmora::mariadb {

// What goes into my.cnf besides the instance record.
struct ConfigInputs {
  std::string base_dir;   // empty when the engine is not installed
  std::string share_dir;  // where the bootstrap scripts and "english" live
  bool has_plugin_dir = false;
  bool has_messages = false;  // share_dir/english/errmsg.sys exists
};

// The text of my.cnf. Fails, with nothing to write, when a name or path
// holds a line break or NUL.
Result<std::string> RenderConfig(const domain::Instance& inst, const ConfigInputs& in);

// The share folder of a distribution whose base folder is `base_dir`.
std::string FindShareDir(const std::string& base_dir);

// The SQL fed to the server in bootstrap mode: a fixed preamble, then the
// first non-empty file of each script group, each followed by a line feed.
// `found_any` tells whether any group yielded a file.
std::string BuildBootstrapSQL(const std::string& share_dir, bool* found_any);

class Adapter final : public engines::MysqldFamilyAdapter {
 public:
  Adapter();
  Status Initialize(const domain::Instance& inst) const override;

 protected:
  Result<std::string> RenderMyCnf(const domain::Instance& inst,
                                  const std::string& base_dir) const override;

 private:
  // Runs the bootstrap into `data_dir` (the staging folder).
  Status InitializeWithBootstrap(const domain::Instance& inst, const std::string& base_dir,
                                 const std::string& data_dir) const;
};

}  // namespace velmora::mariadb
