#include "engines/mysql/adapter.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "engines/adapter_support.h"
#include "engines/command.h"
#include "engines/config_text.h"
#include "engines/env.h"
#include "engines/files.h"
#include "manifest/manifest.h"
#include "paths/paths.h"

namespace velmora::mysql {
namespace {

constexpr std::string_view kEngine = "mysql";
constexpr std::string_view kConfigName = "my.cnf";

std::string SocketDirective(const std::string& socket_path) { return "socket = " + socket_path; }

}  // namespace

Result<std::string> RenderConfig(const domain::Instance& inst, const std::string& base_dir) {
  std::string pid_file = paths::Join({inst.run_dir, "mysqld.pid"});
  std::string log_error = paths::Join({inst.log_dir, "mysql.log"});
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
  std::string base_line =
      base_dir.empty() ? "" : fmt::format("basedir = {}\n", engines::CnfValue(base_dir));
  std::string socket = SocketDirective(fmt::format("/tmp/mysql-{}.sock", inst.port));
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
  static constexpr std::array<std::string_view, 1> kNames = {"mysqld"};
  if (auto dir = engines::FindToolFolder(base, kDirect, kNames)) return *dir;
  return Fail(Errorf("mysql {} binaries not found at {}", version, base));
}

Result<std::string> Adapter::BinExe(const std::string& version, const std::string& tool) const {
  auto bin = EngineBinPath(version);
  if (!bin) return Fail(bin.error());
  return paths::Join({*bin, tool});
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
    if (auto ok = engines::MkdirAll(*dir, 0755); !ok) {
      return Fail(Wrapf(ok.error(), "mkdir {}: {}", *dir, ok.error().Text()));
    }
  }
  auto mysqld = BinExe(inst.version, "mysqld");
  if (!mysqld) return Fail(mysqld.error());
  if (auto ok = WriteConfigFile(inst); !ok) return ok;

  std::string bin = engines::DirOf(*mysqld);
  auto options = engines::Command(bin, *mysqld,
                                  {"--defaults-file=" + paths::Join({inst.config_dir, "my.cnf"}),
                                   "--initialize-insecure", "--user=" + engines::CurrentUser()});
  options.env = engines::PrepareEnv(bin, {"MYSQL_HOME=" + inst.config_dir});
  auto run = engines::CombinedOutput(std::move(options));
  if (!run.Ok()) {
    (void)engines::RemoveAll(inst.data_dir);
    return Fail(Wrapf(run.status.error(), "mysqld --initialize-insecure failed: {}\n{}",
                      run.status.error().Text(), run.output));
  }
  return Ok();
}

Status Adapter::WriteConfigFile(const domain::Instance& inst) const {
  for (const std::string* dir : {&inst.config_dir, &inst.log_dir, &inst.run_dir}) {
    if (auto ok = engines::MkdirAll(*dir, 0755); !ok) {
      return Fail(Wrapf(ok.error(), "create dir {}: {}", *dir, ok.error().Text()));
    }
  }
  std::string base_dir;
  if (auto base = EngineBaseDir(inst.version)) base_dir = *base;
  auto text = RenderConfig(inst, base_dir);
  if (!text) return Fail(text.error());
  return engines::WriteFile(paths::Join({inst.config_dir, kConfigName}), *text);
}

Status Adapter::WriteConfig(const domain::Instance& inst) const { return WriteConfigFile(inst); }

Result<manager::ServerProcess> Adapter::Start(const domain::Instance& inst) const {
  if (engines::StatErrno(paths::Join({inst.data_dir, "mysql"})) == ENOENT) {
    if (auto ok = Initialize(inst); !ok) return Fail(Wrap("auto-initialize mysql: ", ok.error()));
  }
  if (auto ok = WriteConfigFile(inst); !ok) {
    return Fail(Wrap("update mysql configuration: ", ok.error()));
  }
  auto mysqld = BinExe(inst.version, "mysqld");
  if (!mysqld) return Fail(mysqld.error());
  std::string bin = engines::DirOf(*mysqld);
  auto options = engines::Command(
      bin, *mysqld, {"--defaults-file=" + paths::Join({inst.config_dir, kConfigName})});
  options.env = engines::PrepareEnv(bin, {"MYSQL_HOME=" + inst.config_dir});
  return engines::LaunchServer(std::move(options), paths::Join({inst.log_dir, "stdout.log"}),
                               {"", "start mysqld: "});
}

Status Adapter::Stop(const domain::Instance& inst) const {
  auto admin = BinExe(inst.version, "mysqladmin");
  if (!admin) {
    if (inst.pid > 0) {
      engines::KillStoredServer(inst.pid);
      return Ok();
    }
    return Fail(admin.error());
  }
  auto run = engines::CombinedOutput(engines::Command(
      engines::DirOf(*admin), *admin,
      {"-u", "root", "-h", "127.0.0.1", "-P", std::to_string(inst.port), "shutdown"}));
  if (run.Ok()) return Ok();
  if (run.output.find("Can't connect") != std::string::npos ||
      run.output.find("refused") != std::string::npos) {
    return Ok();
  }
  if (!IsRunning(inst)) return Ok();
  if (inst.pid > 0) {
    engines::KillStoredServer(inst.pid);
    return Ok();
  }
  return Fail(Wrapf(run.status.error(), "mysqladmin shutdown: {} ({})", run.output,
                    run.status.error().Text()));
}

bool Adapter::IsRunning(const domain::Instance& inst) const {
  return engines::TcpAnswers(inst.port, std::chrono::milliseconds(300));
}

domain::EngineType Adapter::Type() const { return std::string(kEngine); }

Status Adapter::ValidatePort(std::int64_t port) const { return engines::ValidateServerPort(port); }

}  // namespace velmora::mysql
