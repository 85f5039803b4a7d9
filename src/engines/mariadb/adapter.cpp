#include "engines/mariadb/adapter.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <utility>

#include "engines/adapter_support.h"
#include "engines/command.h"
#include "engines/config_text.h"
#include "engines/env.h"
#include "engines/files.h"
#include "manifest/manifest.h"
#include "paths/paths.h"

namespace velmora::mariadb {
namespace {

constexpr std::string_view kEngine = "mariadb";
constexpr std::string_view kConfigName = "my.cnf";

// Tools by their MariaDB names and the older MySQL names that some
// distributions still use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAliases = {{
    {"mariadbd", "mysqld"},
    {"mariadb-install-db", "mysql_install_db"},
    {"mariadb-admin", "mysqladmin"},
    {"mariadb", "mysql"},
}};

constexpr std::array<std::array<std::string_view, 2>, 7> kScriptGroups = {{
    {"mariadb_system_tables.sql", "mysql_system_tables.sql"},
    {"mariadb_performance_tables.sql", "mysql_performance_tables.sql"},
    {"mariadb_system_tables_data.sql", "mysql_system_tables_data.sql"},
    {"fill_help_tables.sql", ""},
    {"maria_add_gis_sp_bootstrap.sql", "maria_add_gis_sp.sql"},
    {"mariadb_sys_schema.sql", "mysql_sys_schema.sql"},
    {"mariadb_test_db.sql", "mysql_test_db.sql"},
}};

constexpr std::string_view kPreamble =
    "CREATE DATABASE IF NOT EXISTS mysql;\n"
    "USE mysql;\n"
    "SET @auth_root_socket=NULL;\n"
    "CREATE DATABASE IF NOT EXISTS mariadb;\n";

constexpr std::string_view kCaseBlock =
    "\n"
    "# APFS macOS case insensitivity\n"
    "lower_case_table_names = 2\n";

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string PluginDir(const std::string& base_dir) { return paths::Join({base_dir, "lib/plugin"}); }

}  // namespace

Result<std::string> RenderConfig(const domain::Instance& inst, const ConfigInputs& in) {
  std::string pid_file = paths::Join({inst.run_dir, "mariadbd.pid"});
  std::string log_error = paths::Join({inst.log_dir, "mariadb.log"});
  std::string plugin_dir = PluginDir(in.base_dir);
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
  std::string socket =
      "socket = " + engines::CnfValue(fmt::format("/tmp/mariadb-{}.sock", inst.port));
  std::string plugin_line =
      in.has_plugin_dir ? "plugin-dir = " + engines::CnfValue(plugin_dir) + "\n" : "";
  std::string messages_line =
      in.has_messages ? "lc-messages-dir = " + engines::CnfValue(in.share_dir) + "\n" : "";
  std::string base = engines::CnfValue(in.base_dir);
  std::string data = engines::CnfValue(inst.data_dir);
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
  for (const char* rel : {"share", "share/mariadb", "share/mysql", "scripts"}) {
    std::string dir = paths::Join({base_dir, rel});
    if (engines::Exists(paths::Join({dir, "mariadb_system_tables.sql"})) ||
        engines::Exists(paths::Join({dir, "mysql_system_tables.sql"}))) {
      return dir;
    }
  }
  return paths::Join({base_dir, "share"});
}

std::string BuildBootstrapSQL(const std::string& share_dir, bool* found_any) {
  std::string sql(kPreamble);
  bool any = false;
  for (const auto& group : kScriptGroups) {
    for (auto name : group) {
      if (name.empty()) continue;
      auto text = ReadAll(paths::Join({share_dir, std::string(name)}));
      if (!text || text->empty()) continue;
      sql += *text;
      sql += '\n';
      any = true;
      break;
    }
  }
  if (found_any != nullptr) *found_any = any;
  return sql;
}

Result<std::vector<std::string>> Adapter::AvailableVersions() const {
  return manifest::EngineVersions(kEngine);
}

domain::ConnectionDetails Adapter::ConnectionDetails(const domain::Instance& inst) const {
  domain::ConnectionDetails d;
  d.host = "127.0.0.1";
  d.port = inst.port;
  d.user = "root";
  d.database = "mysql";
  d.uri = fmt::format("mysql://root@127.0.0.1:{}/mysql", inst.port);
  return d;
}

Result<std::string> Adapter::EngineBinPath(const std::string& version) const {
  std::string base = paths::EnginePath(std::string(kEngine), version);
  static constexpr std::array<std::string_view, 2> kDirect = {"bin", ""};
  static constexpr std::array<std::string_view, 2> kNames = {"mariadbd", "mysqld"};
  if (auto dir = engines::FindToolFolder(base, kDirect, kNames)) return *dir;
  return Fail(Errorf("mariadb {} binaries not found at {}", version, base));
}

Result<std::string> Adapter::BinExe(const std::string& version, const std::string& tool) const {
  auto bin = EngineBinPath(version);
  if (!bin) return Fail(bin.error());
  std::string path = paths::Join({*bin, tool});
  if (engines::Exists(path)) return path;
  for (const auto& [name, alias] : kAliases) {
    if (name != tool) continue;
    std::string alias_path = paths::Join({*bin, std::string(alias)});
    if (engines::Exists(alias_path)) return alias_path;
  }
  return path;
}

Result<std::string> Adapter::EngineBaseDir(const std::string& version) const {
  auto bin = EngineBinPath(version);
  if (!bin) return Fail(bin.error());
  if (std::filesystem::path(*bin).filename() == "bin") return engines::DirOf(*bin);
  return *bin;
}

Status Adapter::Initialize(const domain::Instance& inst) const {
  // Only a marker that is certainly absent lets the data folder be cleared;
  // a folder that cannot be examined may hold data and is left alone.
  std::string marker = paths::Join({inst.data_dir, "mysql"});
  int err = engines::StatErrno(marker);
  if (err == 0) return Ok();
  if (err != ENOENT) {
    return Fail(Wrap("examine data dir: ", Error::FromErrno("stat", marker, err)));
  }
  (void)engines::RemoveAll(inst.data_dir);
  if (auto ok = engines::MkdirAll(inst.data_dir, 0750); !ok) {
    return Fail(Wrap("mkdir data dir: ", ok.error()));
  }
  for (const std::string* dir : {&inst.config_dir, &inst.log_dir, &inst.run_dir}) {
    (void)engines::MkdirAll(*dir, 0755);
  }
  auto bin = EngineBinPath(inst.version);
  if (!bin) return Fail(bin.error());
  auto base = EngineBaseDir(inst.version);
  if (!base) return Fail(base.error());
  if (auto ok = WriteConfigFile(inst); !ok) return ok;
  return InitializeWithBootstrap(inst, *base, paths::Join({inst.config_dir, "my.cnf"}));
}

Status Adapter::InitializeWithBootstrap(const domain::Instance& inst, const std::string& base_dir,
                                        const std::string& config_path) const {
  auto server = BinExe(inst.version, "mariadbd");
  if (!server) return Fail(server.error());
  std::string share = FindShareDir(base_dir);
  bool found_any = false;
  std::string sql = BuildBootstrapSQL(share, &found_any);
  if (!found_any) return Fail(Errorf("no MariaDB initialization SQL files found in {}", share));

  std::vector<std::string> args = {
      "--defaults-file=" + config_path,
      "--bootstrap",
      "--basedir=" + base_dir,
      "--datadir=" + inst.data_dir,
      "--log-warnings=0",
      "--enforce-storage-engine=",
      "--max_allowed_packet=8M",
      "--net_buffer_length=16K",
  };
  std::string plugin_dir = PluginDir(base_dir);
  if (engines::Exists(plugin_dir)) args.push_back("--plugin-dir=" + plugin_dir);
  args.push_back("--user=" + engines::CurrentUser());

  std::string bin = engines::DirOf(*server);
  auto options = engines::Command(bin, *server, args);
  options.env = engines::PrepareEnv(bin, {"MYSQL_HOME=" + inst.config_dir});
  options.input = std::move(sql);
  auto run = engines::CombinedOutput(std::move(options));
  if (!run.Ok()) {
    (void)engines::RemoveAll(inst.data_dir);
    return Fail(Wrapf(run.status.error(), "mariadbd --bootstrap failed: {}\n{}",
                      run.status.error().Text(), run.output));
  }
  (void)engines::WriteFile(paths::Join({inst.data_dir, "mariadb_upgrade_info"}),
                           inst.version + "-MariaDB\n");
  return Ok();
}

Status Adapter::WriteConfigFile(const domain::Instance& inst) const {
  for (const std::string* dir : {&inst.config_dir, &inst.log_dir, &inst.run_dir}) {
    if (auto ok = engines::MkdirAll(*dir, 0755); !ok) {
      return Fail(Wrapf(ok.error(), "create dir {}: {}", *dir, ok.error().Text()));
    }
  }
  ConfigInputs in;
  if (auto base = EngineBaseDir(inst.version)) in.base_dir = *base;
  in.share_dir = FindShareDir(in.base_dir);
  in.has_plugin_dir = engines::Exists(PluginDir(in.base_dir));
  in.has_messages = engines::Exists(paths::Join({in.share_dir, "english/errmsg.sys"}));
  auto text = RenderConfig(inst, in);
  if (!text) return Fail(text.error());
  return engines::WriteFile(paths::Join({inst.config_dir, kConfigName}), *text);
}

Status Adapter::WriteConfig(const domain::Instance& inst) const { return WriteConfigFile(inst); }

Result<manager::ServerProcess> Adapter::Start(const domain::Instance& inst) const {
  if (engines::StatErrno(paths::Join({inst.data_dir, "mysql"})) == ENOENT) {
    if (auto ok = Initialize(inst); !ok) return Fail(Wrap("auto-initialize mariadb: ", ok.error()));
  }
  if (auto ok = WriteConfigFile(inst); !ok) {
    return Fail(Wrap("update mariadb configuration: ", ok.error()));
  }
  auto server = BinExe(inst.version, "mariadbd");
  if (!server) return Fail(server.error());
  std::string bin = engines::DirOf(*server);
  auto options = engines::Command(
      bin, *server, {"--defaults-file=" + paths::Join({inst.config_dir, kConfigName})});
  options.env = engines::PrepareEnv(bin, {"MYSQL_HOME=" + inst.config_dir});
  return engines::LaunchServer(std::move(options), paths::Join({inst.log_dir, "stdout.log"}),
                               {"", "start mariadbd: "});
}

Status Adapter::Stop(const domain::Instance& inst) const {
  auto admin = BinExe(inst.version, "mariadb-admin");
  if (!admin) admin = BinExe(inst.version, "mysqladmin");
  if (!admin) {
    if (inst.pid > 0) {
      engines::KillStoredServer(inst.pid);
      return Ok();
    }
    return Fail(admin.error());
  }
  auto run =
      engines::CombinedOutput(engines::Command(engines::DirOf(*admin), *admin,
                                               {"--protocol=tcp", "-u", "root", "-h", "127.0.0.1",
                                                "-P", std::to_string(inst.port), "shutdown"}));
  if (run.Ok()) return Ok();
  if (run.output.find("Can't connect") != std::string::npos ||
      run.output.find("refused") != std::string::npos || !IsRunning(inst)) {
    return Ok();
  }
  if (inst.pid > 0) {
    engines::KillStoredServer(inst.pid);
    return Ok();
  }
  return Fail(Wrapf(run.status.error(), "mariadb-admin shutdown: {} ({})", run.output,
                    run.status.error().Text()));
}

bool Adapter::IsRunning(const domain::Instance& inst) const {
  return engines::TcpAnswers(inst.port, std::chrono::milliseconds(300));
}

domain::EngineType Adapter::Type() const { return std::string(kEngine); }

Status Adapter::ValidatePort(std::int64_t port) const { return engines::ValidateServerPort(port); }

}  // namespace velmora::mariadb
