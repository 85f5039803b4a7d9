#include "engines/mysqld_family.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>

#include "base/small_file.h"
#include "engines/adapter_support.h"
#include "engines/command.h"
#include "engines/config_text.h"
#include "engines/env.h"
#include "engines/files.h"
#include "engines/ownership.h"
#include "manifest/manifest.h"
#include "paths/paths.h"
#include "ports/tcp.h"

namespace velmora::engines {
namespace {

constexpr std::string_view kConfigName = "my.cnf";

std::string ConfigPath(const domain::Instance& inst) {
  return paths::Join({inst.config_dir, kConfigName});
}

// The instance's own folder for the server's temporary tables. A server
// that starts clears the "#sql" files it finds in its temporary folder, so
// two servers sharing /tmp would remove each other's tables.
std::string TempDir(const domain::Instance& inst) { return paths::Join({inst.run_dir, "tmp"}); }

// How much of the error log a failed initialisation shows at most: its
// error lines, or else its end.
constexpr std::size_t kLoggedLimit = 64 * 1024;

// The probe's limit for the connection and for the greeting.
constexpr auto kProbeWait = std::chrono::milliseconds(300);

// True when a server greets a new connection on the port: its first packet
// (sequence 0) opens with the protocol version 10, or with an error for a
// server that is up but turns this client away. A port that merely accepts
// does not count: the kernel queues connections for a server that is still
// starting, or already aborting (its socket file could not be made), and
// such a server never serves them.
bool Greets(std::int64_t port) {
  if (port < 0 || port > 65535) return false;
  auto sock = ports::DialLoopback(static_cast<int>(port), kProbeWait);
  if (!sock || !ports::SetIoTimeout(*sock, kProbeWait)) return false;
  unsigned char head[5] = {};
  // Length (3 bytes), sequence, then the first byte of the payload; the
  // receive limit covers the whole wait.
  if (::recv(sock->Fd(), head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) {
    return false;
  }
  return head[3] == 0 && (head[4] == 10 || head[4] == 0xff);
}

// The server opens its error log itself, by the name my.cnf gives it, and
// would wait for good on a FIFO there or write through a link into any file:
// before each run the log is opened for appending as the server will, which
// leaves a regular file in its place or fails naming it. Without the log
// folder there is nothing to check yet.
Status CheckErrorLog(const std::string& path) {
  auto log = OpenOwnFile(path, OwnFileUse::kAppend);
  if (log || log.error().SysErrno() == ENOENT) return Ok();
  return Fail(log.error());
}

// The system folder every initialised data folder holds.
std::string Marker(const domain::Instance& inst) { return paths::Join({inst.data_dir, "mysql"}); }

}  // namespace

Result<std::vector<std::string>> MysqldFamilyAdapter::AvailableVersions() const {
  return manifest::EngineVersions(family_.engine);
}

domain::ConnectionDetails MysqldFamilyAdapter::ConnectionDetails(
    const domain::Instance& inst) const {
  domain::ConnectionDetails d;
  d.host = "127.0.0.1";
  d.port = inst.port;
  d.user = "root";
  d.database = "mysql";
  d.uri = fmt::format("mysql://root@127.0.0.1:{}/mysql", inst.port);
  return d;
}

Result<std::string> MysqldFamilyAdapter::EngineBinPath(const std::string& version) const {
  std::string base = paths::EnginePath(std::string(family_.engine), version);
  static constexpr std::array<std::string_view, 2> kDirect = {"bin", ""};
  if (auto dir = FindToolFolder(base, kDirect, family_.server_names)) return *dir;
  return Fail(Errorf("{} {} binaries not found at {}", family_.engine, version, base));
}

Result<std::string> MysqldFamilyAdapter::BinExe(const std::string& version,
                                                std::string_view tool) const {
  auto bin = EngineBinPath(version);
  if (!bin) return Fail(bin.error());
  std::string path = paths::Join({*bin, tool});
  if (Exists(path)) return path;
  for (const auto& [name, alias] : family_.aliases) {
    if (name != tool) continue;
    std::string alias_path = paths::Join({*bin, alias});
    if (Exists(alias_path)) return alias_path;
  }
  return path;
}

Result<std::string> MysqldFamilyAdapter::EngineBaseDir(const std::string& version) const {
  auto bin = EngineBinPath(version);
  if (!bin) return Fail(bin.error());
  if (std::filesystem::path(*bin).filename() == "bin") return DirOf(*bin);
  return *bin;
}

Result<std::optional<std::string>> MysqldFamilyAdapter::BeginInitialize(
    const domain::Instance& inst) const {
  std::string marker = Marker(inst);
  int err = StatErrno(marker);
  if (err == 0) return std::optional<std::string>();
  if (err != ENOENT) {
    return Fail(Wrap("examine data dir: ", Error::FromErrno("stat", marker, err)));
  }
  // The server writes the system folder early, so a data folder it never
  // finished would pass for a made one: it is built beside the data folder
  // and moved into place once the server has succeeded.
  std::string staging = StagingDir(inst.data_dir);
  (void)RemoveAll(staging);
  if (auto ok = MkdirAll(staging, 0750); !ok) return Fail(Wrap("mkdir data dir: ", ok.error()));
  return std::optional<std::string>(std::move(staging));
}

Status MysqldFamilyAdapter::FinishInitialize(const domain::Instance& inst,
                                             const std::string& staging, bool succeeded) const {
  if (!succeeded) {
    (void)RemoveAll(staging);
    return Ok();
  }
  (void)RemoveAll(inst.data_dir);
  if (auto ok = Rename(staging, inst.data_dir); !ok) {
    return Fail(Wrap("move data dir into place: ", ok.error()));
  }
  return Ok();
}

Status MysqldFamilyAdapter::WriteConfigFile(const domain::Instance& inst) const {
  for (const std::string* dir : {&inst.config_dir, &inst.log_dir, &inst.run_dir}) {
    if (auto ok = MkdirAll(*dir, 0755); !ok) {
      return Fail(Wrapf(ok.error(), "create dir {}: {}", *dir, ok.error().Text()));
    }
  }
  const std::string tmp = TempDir(inst);
  if (auto ok = MkdirAll(tmp, 0700); !ok) {
    return Fail(Wrapf(ok.error(), "create dir {}: {}", tmp, ok.error().Text()));
  }
  std::string base_dir;
  if (auto base = EngineBaseDir(inst.version)) base_dir = *base;
  auto text = RenderMyCnf(inst, base_dir);
  if (!text) return Fail(text.error());
  return WriteConfigText(ConfigPath(inst), *text);
}

Status MysqldFamilyAdapter::WriteConfig(const domain::Instance& inst) const {
  return WriteConfigFile(inst);
}

SpawnOptions MysqldFamilyAdapter::ServerCommand(const std::string& server_exe,
                                                const domain::Instance& inst,
                                                std::vector<std::string> args) const {
  // Options on the command line, so that my.cnf stays the text it is.
  args.insert(args.begin(), {"--defaults-file=" + ConfigPath(inst), "--tmpdir=" + TempDir(inst)});
  std::string bin = DirOf(server_exe);
  auto options = Command(bin, server_exe, std::move(args));
  options.env = PrepareEnv(bin, {"MYSQL_HOME=" + inst.config_dir});
  return options;
}

Status MysqldFamilyAdapter::RunInitialization(const domain::Instance& inst, SpawnOptions options,
                                              std::string_view what) const {
  // The server writes its errors to the error log that my.cnf names, so a
  // failed run may have printed nothing at all: what it logged meanwhile is
  // where its cause is.
  const std::string error_log = paths::Join({inst.log_dir, family_.error_log});
  if (auto ok = CheckErrorLog(error_log); !ok) return Fail(ok.error());
  const std::uint64_t logged_before = LogSize(error_log);
  auto run = CombinedOutput(std::move(options));
  if (run.Ok()) return Ok();
  AppendToLog(paths::Join({inst.log_dir, "stdout.log"}), run.output);
  return Fail(ToolFailure(what, run, LogSince(error_log, logged_before, kLoggedLimit)));
}

Result<ServerProcess> MysqldFamilyAdapter::Start(const domain::Instance& inst) const {
  // The server writes into its log and run folders by name: a link in the
  // place of either would take its writes elsewhere.
  if (auto ok = CheckOwnFolder("log folder", inst.log_dir); !ok) return Fail(ok.error());
  if (auto ok = CheckOwnFolder("run folder", inst.run_dir); !ok) return Fail(ok.error());
  if (auto ok = CheckErrorLog(paths::Join({inst.log_dir, family_.error_log})); !ok) {
    return Fail(ok.error());
  }
  if (StatErrno(Marker(inst)) == ENOENT) {
    if (auto ok = Initialize(inst); !ok) {
      return Fail(Wrap(fmt::format("auto-initialize {}: ", family_.engine), ok.error()));
    }
  }
  if (auto ok = WriteConfigFile(inst); !ok) {
    return Fail(Wrap(fmt::format("update {} configuration: ", family_.engine), ok.error()));
  }
  // The server writes its pid file itself, by the name my.cnf gives it.
  if (auto ok = ClearStalePidFile(PidFilePath(inst)); !ok) return Fail(ok.error());
  auto server = BinExe(inst.version, family_.server);
  if (!server) return Fail(server.error());
  std::string start_prefix = fmt::format("start {}: ", family_.server);
  return LaunchServer(ServerCommand(*server, inst), paths::Join({inst.log_dir, "stdout.log"}),
                      {"", start_prefix});
}

Status MysqldFamilyAdapter::Stop(const domain::Instance& inst) const {
  auto admin = BinExe(inst.version, family_.admin);
  if (!admin) {
    // Without the admin tool the server is asked by signal: on SIGTERM it
    // shuts down as cleanly as on the tool's order.
    if (inst.pid > 0) return TerminateStoredServer(inst.pid, ShutdownSignal());
    return Fail(admin.error());
  }
  std::vector<std::string> args(family_.admin_options.begin(), family_.admin_options.end());
  args.insert(args.end(),
              {"-u", "root", "-h", "127.0.0.1", "-P", std::to_string(inst.port), "shutdown"});
  // The admin tool returns once the server has taken the order over TCP (or,
  // when it finds the pid file, once that is gone); the server's exit is
  // awaited on the process itself. Both are waited for as long as the
  // server works on its way out, which with a large buffer pool to flush
  // may be minutes; one that does nothing at all is not waited for.
  auto server = WatchEngineServer(inst.pid);
  ServerPatience patience = StopPatience(server ? inst.pid : 0);
  std::optional<WaitEnd> gave_up;
  auto run = RunStopTool(Command(DirOf(*admin), *admin, std::move(args)), patience, gave_up);
  if (run.Ok()) {
    if (!server) return Ok();
    return StopOutcome(patience.AwaitExit(*server));
  }
  if (gave_up && server) {
    return server->WaitExit(std::chrono::milliseconds(0)) ? Ok() : StopOutcome(*gave_up);
  }
  // The tool failed and our server is still there: it was turned away (a
  // root password the user set: "Access denied"), could not connect, or
  // could not run. The server is asked by its own signal, on which it shuts
  // down as cleanly as on the tool's order.
  if (server) return ShutDownBySignal(inst.pid, *server, ShutdownSignal(), patience);
  // Nothing to connect to is a server that is already down, or on its way.
  if (!run.timed_out && (run.output.find("Can't connect") != std::string::npos ||
                         run.output.find("refused") != std::string::npos || !IsRunning(inst))) {
    return Ok();
  }
  // A stored pid that names no server of ours leaves nothing of ours to
  // stop: whatever answers on the port is somebody else's.
  if (inst.pid > 0) return Ok();
  return Fail(Wrapf(run.status.error(), "{} shutdown: {} ({})", family_.admin, run.output,
                    run.status.error().Text()));
}

bool MysqldFamilyAdapter::IsRunning(const domain::Instance& inst) const {
  return Greets(inst.port);
}

std::string MysqldFamilyAdapter::PidFilePath(const domain::Instance& inst) const {
  return paths::Join({inst.run_dir, std::string(family_.pid_file)});
}

domain::EngineType MysqldFamilyAdapter::Type() const { return std::string(family_.engine); }

Status MysqldFamilyAdapter::ValidatePort(std::int64_t port) const {
  return ValidateServerPort(port);
}

}  // namespace velmora::engines
