/*
 * Renders my.cnf for MariaDB and builds new data folders by running the server in bootstrap mode
 * on SQL assembled from the distribution's scripts. RenderMyCnf probes the install (share folder,
 * plugin folder, error messages) into a ConfigInputs, which RenderConfig checks and formats.
 * Initialize follows the family's staging steps. BeginInitialize picks a staging folder, the
 * config is written, and InitializeWithBootstrap fills the staging folder. FinishInitialize then
 * moves it into place or discards it. kFamily hands the shared family adapter the tool names, file
 * names and aliases it uses for lookup, start and stop.
 */
#include "engines/mariadb/adapter.h"

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "engines/adapter_support.h"
#include "engines/config_text.h"
#include "engines/files.h"
#include "paths/paths.h"

namespace velmora::mariadb {
namespace {

constexpr std::string_view kConfigName = "my.cnf";

// Tools by their MariaDB names and the older MySQL names that some
// distributions still use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAliases = {{
    {"mariadbd", "mysqld"},
    {"mariadb-install-db", "mysql_install_db"},
    {"mariadb-admin", "mysqladmin"},
    {"mariadb", "mysql"},
}};
// Server names that mark a folder as the engine's bin folder when EngineBinPath searches for it.
constexpr std::array<std::string_view, 2> kServerNames = {"mariadbd", "mysqld"};
// Put ahead of the user, host and port that Stop passes to the admin tool.
constexpr std::array<std::string_view, 1> kAdminOptions = {"--protocol=tcp"};
constexpr engines::MysqldFamily kFamily = {.engine = "mariadb",
                                           .server = "mariadbd",
                                           .admin = "mariadb-admin",
                                           .error_log = "mariadb.log",
                                           .pid_file = "mariadbd.pid",
                                           .server_names = kServerNames,
                                           .aliases = kAliases,
                                           .admin_options = kAdminOptions};

// Each group lists the MariaDB file name first and the older MySQL name second. An empty name
// means the group has no alternative.
constexpr std::array<std::array<std::string_view, 2>, 7> kScriptGroups = {{
    {"mariadb_system_tables.sql", "mysql_system_tables.sql"},
    {"mariadb_performance_tables.sql", "mysql_performance_tables.sql"},
    {"mariadb_system_tables_data.sql", "mysql_system_tables_data.sql"},
    {"fill_help_tables.sql", ""},
    {"maria_add_gis_sp_bootstrap.sql", "maria_add_gis_sp.sql"},
    {"mariadb_sys_schema.sql", "mysql_sys_schema.sql"},
    {"mariadb_test_db.sql", "mysql_test_db.sql"},
}};

// Creates and selects the mysql database before any script text, so the scripts run with it as the
// current database.
constexpr std::string_view kPreamble =
    "CREATE DATABASE IF NOT EXISTS mysql;\n"
    "USE mysql;\n"
    "SET @auth_root_socket=NULL;\n"
    "CREATE DATABASE IF NOT EXISTS mariadb;\n";

// Written into both server sections. Its leading line feed sets it apart from the line before it.
constexpr std::string_view kCaseBlock =
    "\n"
    "# APFS macOS case insensitivity\n"
    "lower_case_table_names = 2\n";

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadAll(const std::string& path) {
  // Binary mode reads the SQL byte for byte, without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read failure partway through yields nullopt, not a truncated text.
  if (in.bad()) return std::nullopt;
  return text;
}

std::string PluginDir(const std::string& base_dir) { return paths::Join({base_dir, "lib/plugin"}); }

}  // namespace

Result<std::string> RenderConfig(const domain::Instance& inst, const ConfigInputs& in) {
  // This must match PidFilePath, which joins run_dir with the same family pid name, because the
  // server writes the file by the name it is given here.
  std::string pid_file = paths::Join({inst.run_dir, std::string(kFamily.pid_file)});
  std::string log_error = paths::Join({inst.log_dir, "mariadb.log"});
  std::string plugin_dir = PluginDir(in.base_dir);
  // Each of these values lands on one line of the file. A line break or NUL in any of them fails
  // the render before anything is formatted. The socket path is not listed because it is built
  // from the port alone.
  const std::pair<const char*, const std::string*> checked[] = {
      {"instance name", &inst.name},        {"engine folder path", &in.base_dir},
      {"data folder path", &inst.data_dir}, {"process-id file path", &pid_file},
      {"log file path", &log_error},        {"engine share folder path", &in.share_dir},
  };
  for (const auto& [what, value] : checked) {
    if (auto ok = engines::CheckSingleLine(what, *value, kConfigName); !ok) {
      return Fail(ok.error());
    }
  }
  // For port 3307 this gives /tmp/mariadb-3307.sock, so each port has its own socket.
  std::string socket =
      "socket = " + engines::CnfValue(fmt::format("/tmp/mariadb-{}.sock", inst.port));
  // The optional lines carry their own line feed, so an absent one leaves only the template's
  // empty line.
  std::string plugin_line =
      in.has_plugin_dir ? "plugin-dir = " + engines::CnfValue(plugin_dir) + "\n" : "";
  std::string messages_line =
      in.has_messages ? "lc-messages-dir = " + engines::CnfValue(in.share_dir) + "\n" : "";
  std::string base = engines::CnfValue(in.base_dir);
  std::string data = engines::CnfValue(inst.data_dir);
  // Port, basedir, datadir and the case block go into both [mariadbd] and [mysqld]. The pid file,
  // socket, optional directives and log go only into [mariadbd], and the socket also into
  // [client]. The arguments follow the placeholders in order, with kCaseBlock and the port each
  // used more than once.
  return fmt::format(
      "# Velmora managed MariaDB configuration\n"
      "# Instance: {}\n"
      "\n"
      "[mariadbd]\n"
      "bind-address = 127.0.0.1\n"
      "port = {}\n"
      "basedir = {}\n"
      "datadir = {}\n"
      "pid-file = {}\n"
      "{}\n"
      "{}\n"
      "{}\n"
      "log-error = {}\n"
      "{}\n"
      "# Performance tuning for local development\n"
      "innodb_buffer_pool_size = 64M\n"
      "max_connections = 50\n"
      "innodb_flush_log_at_trx_commit = 1\n"
      "character-set-server = utf8mb4\n"
      "collation-server = utf8mb4_unicode_ci\n"
      "\n"
      "[mysqld]\n"
      "bind-address = 127.0.0.1\n"
      "port = {}\n"
      "basedir = {}\n"
      "datadir = {}\n"
      "{}\n"
      "[client]\n"
      "port = {}\n"
      "{}\n",
      inst.name, inst.port, base, data, engines::CnfValue(pid_file), socket, plugin_line,
      messages_line, engines::CnfValue(log_error), kCaseBlock, inst.port, base, data, kCaseBlock,
      inst.port, socket);
}

std::string FindShareDir(const std::string& base_dir) {
  // Candidates are tried in order, and the first one holding either system-tables script wins. A
  // layout with only share/mysql/mysql_system_tables.sql yields base_dir/share/mysql.
  for (const char* rel : {"share", "share/mariadb", "share/mysql", "scripts"}) {
    std::string dir = paths::Join({base_dir, rel});
    if (engines::Exists(paths::Join({dir, "mariadb_system_tables.sql"})) ||
        engines::Exists(paths::Join({dir, "mysql_system_tables.sql"}))) {
      return dir;
    }
  }
  // With no match the plain share folder is still returned, and bootstrap then fails only if no
  // script group yields a file there.
  return paths::Join({base_dir, "share"});
}

std::string BuildBootstrapSQL(const std::string& share_dir, bool* found_any) {
  std::string sql(kPreamble);
  bool any = false;
  // Example: if mariadb_system_tables.sql is missing or empty but mysql_system_tables.sql has
  // text, the latter is appended and the break moves on to the next group.
  for (const auto& group : kScriptGroups) {
    for (auto name : group) {
      if (name.empty()) continue;
      auto text = ReadAll(paths::Join({share_dir, std::string(name)}));
      // An unreadable or empty file counts as absent, so the group's next name is tried.
      if (!text || text->empty()) continue;
      sql += *text;
      sql += '\n';
      any = true;
      break;
    }
  }
  // `found_any` may be null when only the text is wanted.
  if (found_any != nullptr) *found_any = any;
  return sql;
}

Adapter::Adapter() : MysqldFamilyAdapter(kFamily) {}

Result<std::string> Adapter::RenderMyCnf(const domain::Instance& inst,
                                         const std::string& base_dir) const {
  ConfigInputs in;
  in.base_dir = base_dir;
  in.share_dir = FindShareDir(in.base_dir);
  // Probed on disk, so that plugin-dir and lc-messages-dir are written only when the install has
  // them.
  in.has_plugin_dir = engines::Exists(PluginDir(in.base_dir));
  in.has_messages = engines::Exists(paths::Join({in.share_dir, "english/errmsg.sys"}));
  return RenderConfig(inst, in);
}

Status Adapter::Initialize(const domain::Instance& inst) const {
  // An empty optional means the data folder already holds its system folder, so there is nothing
  // to do. Otherwise it holds the staging folder.
  auto staging = BeginInitialize(inst);
  if (!staging) return Fail(staging.error());
  if (!*staging) return Ok();
  // Failures are ignored here because WriteConfigFile makes the same folders again and reports its
  // errors.
  for (const std::string* dir : {&inst.config_dir, &inst.log_dir, &inst.run_dir}) {
    (void)engines::MkdirAll(*dir, 0755);
  }
  auto base = EngineBaseDir(inst.version);
  // A missing engine becomes the failure held in `made` rather than an early return, so
  // FinishInitialize still runs and clears the staging folder.
  Status made = base ? WriteConfigFile(inst) : Status(Fail(base.error()));
  if (made) made = InitializeWithBootstrap(inst, *base, **staging);
  // FinishInitialize discards the staging folder on failure, or moves it over data_dir on success.
  // An error from that step is returned ahead of `made`.
  if (auto moved = FinishInitialize(inst, **staging, made.has_value()); !moved) return moved;
  return made;
}

Status Adapter::InitializeWithBootstrap(const domain::Instance& inst, const std::string& base_dir,
                                        const std::string& data_dir) const {
  // BinExe falls back to the mysqld alias when mariadbd is absent. If neither exists it still
  // returns the mariadbd path.
  auto server = BinExe(inst.version, "mariadbd");
  if (!server) return Fail(server.error());
  std::string share = FindShareDir(base_dir);
  bool found_any = false;
  std::string sql = BuildBootstrapSQL(share, &found_any);
  // A run with only the preamble is refused, and the error names the folder that was searched.
  if (!found_any) return Fail(Errorf("no MariaDB initialization SQL files found in {}", share));

  std::vector<std::string> args = {
      "--bootstrap",
      "--basedir=" + base_dir,
      "--datadir=" + data_dir,
      "--log-warnings=0",
      "--enforce-storage-engine=",
      "--max_allowed_packet=8M",
      "--net_buffer_length=16K",
  };
  std::string plugin_dir = PluginDir(base_dir);
  // The plugin folder is passed only when it is present, as RenderMyCnf does.
  if (engines::Exists(plugin_dir)) args.push_back("--plugin-dir=" + plugin_dir);
  args.push_back("--user=" + engines::CurrentUser());

  // ServerCommand puts --defaults-file and --tmpdir in front and sets the environment. The
  // assembled SQL then becomes the command's input.
  auto options = ServerCommand(*server, inst, std::move(args));
  options.input = std::move(sql);
  if (auto ok = RunInitialization(inst, std::move(options), "mariadbd --bootstrap"); !ok) {
    return ok;
  }
  (void)engines::WriteFile(paths::Join({data_dir, "mariadb_upgrade_info"}),
                           inst.version + "-MariaDB\n");
  // The upgrade-info file written before this is best effort: if that write fails, initialisation
  // still succeeds.
  return Ok();
}

}  // namespace velmora::mariadb
