/*
 * Renders my.cnf for MySQL and initialises data folders with mysqld --initialize-insecure, on top
 * of the shared family adapter. Initialize runs the family's staging steps. BeginInitialize picks
 * a staging folder or finds nothing to do. InitializeInto creates the instance folders, writes
 * my.cnf and runs the server into the staging folder. FinishInitialize moves the folder into place
 * or discards it. Here, unlike in the MariaDB adapter, a folder that cannot be created stops the
 * run.
 */
#include "engines/mysql/adapter.h"

#include <array>

#include "engines/adapter_support.h"
#include "engines/config_text.h"
#include "engines/files.h"
#include "paths/paths.h"

namespace velmora::mysql {
namespace {

constexpr std::string_view kConfigName = "my.cnf";

// mysqld is the only accepted server name, and kFamily lists no aliases, so BinExe looks only for
// the exact tool names.
constexpr std::array<std::string_view, 1> kServerNames = {"mysqld"};
// With no admin options, Stop passes mysqladmin just the user, host, port and shutdown.
constexpr engines::MysqldFamily kFamily = {.engine = "mysql",
                                           .server = "mysqld",
                                           .admin = "mysqladmin",
                                           .error_log = "mysql.log",
                                           .pid_file = "mysqld.pid",
                                           .server_names = kServerNames,
                                           .aliases = {},
                                           .admin_options = {}};

std::string SocketDirective(const std::string& socket_path) { return "socket = " + socket_path; }

}  // namespace

Result<std::string> RenderConfig(const domain::Instance& inst, const std::string& base_dir) {
  std::string pid_file = paths::Join({inst.run_dir, std::string(kFamily.pid_file)});
  std::string log_error = paths::Join({inst.log_dir, "mysql.log"});
  // Each checked value lands on one line of the file. A line break or NUL in any of them fails
  // before formatting, so no partly rendered text is returned.
  const std::pair<const char*, const std::string*> checked[] = {
      {"instance name", &inst.name},        {"engine folder path", &base_dir},
      {"data folder path", &inst.data_dir}, {"process-id file path", &pid_file},
      {"log file path", &log_error},
  };
  for (const auto& [what, value] : checked) {
    if (auto ok = engines::CheckSingleLine(what, *value, kConfigName); !ok) {
      return Fail(ok.error());
    }
  }
  // An empty base_dir, which WriteConfigFile passes when the engine is not found, drops the
  // basedir line. A non-empty line carries its own line feed because it shares a template line
  // with datadir.
  std::string base_line =
      base_dir.empty() ? "" : fmt::format("basedir = {}\n", engines::CnfValue(base_dir));
  // The socket path is built from the port alone, so 3306 gives /tmp/mysql-3306.sock, and it is
  // written as it stands.
  std::string socket = SocketDirective(fmt::format("/tmp/mysql-{}.sock", inst.port));
  // The arguments follow the placeholders in order: name, port, base line, data folder, pid file,
  // socket, log, then the port again for [client].
  return fmt::format(
      "# Velmora managed my.cnf\n"
      "# Instance: {}\n"
      "\n"
      "[mysqld]\n"
      "# Network\n"
      "bind-address = 127.0.0.1\n"
      "port = {}\n"
      "\n"
      "# Paths\n"
      "{}datadir = {}\n"
      "pid-file = {}\n"
      "{}\n"
      "\n"
      "# Logging\n"
      "general_log = 0\n"
      "log-error = {}\n"
      "\n"
      "# Performance tuning for local dev\n"
      "innodb_buffer_pool_size = 64M\n"
      "max_connections = 50\n"
      "innodb_flush_log_at_trx_commit = 1\n"
      "\n"
      "# Encoding\n"
      "character-set-server = utf8mb4\n"
      "collation-server = utf8mb4_unicode_ci\n"
      "\n"
      "[client]\n"
      "port = {}\n",
      inst.name, inst.port, base_line, engines::CnfValue(inst.data_dir),
      engines::CnfValue(pid_file), socket, engines::CnfValue(log_error), inst.port);
}

Adapter::Adapter() : MysqldFamilyAdapter(kFamily) {}

Result<std::string> Adapter::RenderMyCnf(const domain::Instance& inst,
                                         const std::string& base_dir) const {
  // The MySQL template needs only the base folder, so nothing is probed on disk.
  return RenderConfig(inst, base_dir);
}

Status Adapter::Initialize(const domain::Instance& inst) const {
  // An empty optional means the data folder is already initialised, and Initialize succeeds
  // without doing any work.
  auto staging = BeginInitialize(inst);
  if (!staging) return Fail(staging.error());
  if (!*staging) return Ok();
  // Every failure of InitializeInto still reaches FinishInitialize, which removes the staging
  // folder.
  Status made = InitializeInto(inst, **staging);
  // A failed move is returned ahead of `made`. Otherwise `made` is returned.
  if (auto moved = FinishInitialize(inst, **staging, made.has_value()); !moved) return moved;
  return made;
}

Status Adapter::InitializeInto(const domain::Instance& inst, const std::string& data_dir) const {
  for (const std::string* dir : {&inst.config_dir, &inst.log_dir, &inst.run_dir}) {
    if (auto ok = engines::MkdirAll(*dir, 0755); !ok) {
      return Fail(Wrapf(ok.error(), "mkdir {}: {}", *dir, ok.error().Text()));
    }
  }
  // BinExe returns the joined path even when the file is missing, so its absence shows up only
  // when the run fails.
  auto mysqld = BinExe(inst.version, "mysqld");
  if (!mysqld) return Fail(mysqld.error());
  // my.cnf must exist first. The command names it through --defaults-file, and the error log it
  // names is where RunInitialization looks for the cause of a failure.
  if (auto ok = WriteConfigFile(inst); !ok) return ok;

  // The datadir option points the run at the staging folder rather than the datadir that my.cnf
  // names.
  return RunInitialization(inst,
                           ServerCommand(*mysqld, inst,
                                         {"--initialize-insecure", "--datadir=" + data_dir,
                                          "--user=" + engines::CurrentUser()}),
                           "mysqld --initialize-insecure");
}

}  // namespace velmora::mysql
