#include "engines/redis/adapter.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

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

namespace velmora::redis {
namespace {

constexpr std::string_view kEngine = "redis";
constexpr std::string_view kServer = "redis-server";
constexpr std::string_view kConfigName = "redis.conf";
// In the run folder: written by the server at its start and removed by it
// on a clean shutdown.
constexpr std::string_view kPidFileName = "redis.pid";

// A value inside double quotes as redis.conf reads them: the reader undoes
// a backslash before any character.
std::string RedisQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The configuration path handed to the server, relative to its working
// folder (the data folder) when a relative form exists.
std::string ConfigArgument(const domain::Instance& inst) {
  std::filesystem::path conf = std::filesystem::path(paths::Join({inst.config_dir, kConfigName}));
  std::filesystem::path base = std::filesystem::path(inst.data_dir).lexically_normal();
  if (conf.is_absolute() == base.is_absolute()) {
    auto rel = conf.lexically_relative(base);
    if (!rel.empty()) return rel.string();
  }
  return conf.string();
}

// The error a refused SHUTDOWN answers with ("ERR Errors trying to
// SHUTDOWN. Check logs."), as redis-cli prints it; nullopt for any other
// output (none, when the server exits).
std::optional<std::string> ShutdownRefusal(std::string_view output) {
  size_t at = output.find("Errors trying to SHUTDOWN");
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = output.rfind('\n', at);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  size_t end = output.find('\n', at);
  std::string line(output.substr(begin, end == std::string_view::npos ? end : end - begin));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The user's reading of a refusal: why the snapshot failed, when the server's
// log says so after the last shutdown request, then Redis's own reply.
std::string RefusalText(const std::string& reply, const std::string& log_path) {
  // Only the log's own end: a FIFO or link in its place gives nothing.
  constexpr std::size_t kTail = 16 * 1024;
  std::string tail = engines::LogSince(log_path, 0, kTail);
  // The last request, by SHUTDOWN or by signal.
  size_t asked = tail.rfind("User requested shutdown");
  if (size_t signalled = tail.rfind("scheduling shutdown");
      signalled != std::string::npos && (asked == std::string::npos || signalled > asked)) {
    asked = signalled;
  }
  if (asked != std::string::npos) tail.erase(0, asked);
  std::string cause = "could not save its data";
  if (tail.find("No space left on device") != std::string::npos) {
    cause = "no space left on device";
  } else if (size_t bad = tail.find("saving DB on disk"); bad != std::string::npos) {
    size_t colon = tail.find(": ", bad);
    size_t end = tail.find('\n', bad);
    if (colon != std::string::npos && colon < end) cause = tail.substr(colon + 2, end - colon - 2);
  }
  return fmt::format("redis kept running because it could not save its data: {} ({})", cause,
                     reply);
}

}  // namespace

std::optional<std::int64_t> ServerProcessId(std::int64_t port) {
  if (port < 0 || port > 65535) return std::nullopt;
  auto sock = ports::DialLoopback(static_cast<int>(port), std::chrono::milliseconds(300));
  if (!sock) return std::nullopt;
  if (!ports::SetIoTimeout(*sock, std::chrono::milliseconds(300))) return std::nullopt;
  static constexpr std::string_view kInfo = "*2\r\n$4\r\nINFO\r\n$6\r\nserver\r\n";
  if (::send(sock->Fd(), kInfo.data(), kInfo.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kInfo.size())) {
    return std::nullopt;
  }
  // The reply is one bulk string of a few kilobytes; the line wanted lies in
  // its first part, so reading stops as soon as that line is complete. A
  // listener that sends it a little at a time gets a second in all.
  static constexpr std::string_view kKey = "\nprocess_id:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string reply;
  char buf[4096];
  while (reply.size() < 64 * 1024 && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(sock->Fd(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    reply.append(buf, static_cast<size_t>(n));
    if (reply[0] != '$') return std::nullopt;  // an error reply, or not Redis
    auto at = reply.find(kKey);
    if (at == std::string::npos) continue;
    auto begin = at + kKey.size();
    auto end = reply.find('\r', begin);
    if (end == std::string::npos) continue;
    std::int64_t pid = 0;
    auto [stop, ec] = std::from_chars(reply.data() + begin, reply.data() + end, pid);
    if (ec != std::errc() || stop != reply.data() + end || pid <= 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

namespace {

// The major number of an engine version ("7.0.15" -> 7); 0 when it does
// not begin with one.
int MajorVersion(std::string_view version) {
  int major = 0;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (ec != std::errc() || end == version.data()) return 0;
  return major;
}

// What the server does on SIGTERM, which a stop sends when redis-cli cannot
// deliver SHUTDOWN (a password the user set) and the app's quit sends too:
// save, as on SHUTDOWN SAVE, even once the user has removed every save
// point. Servers before 7 know no such directive (one would refuse to start)
// and save on SIGTERM whenever save points are set, as the "save" line sets
// them.
std::string SigtermLines(const domain::Instance& inst) {
  if (MajorVersion(inst.version) < 7) return {};
  return "\n# A SIGTERM shuts down as SHUTDOWN SAVE does\n"
         "shutdown-on-sigterm save\n";
}

// The pid file's directive, when the instance has a run folder: the file
// tells a server that shut down cleanly (it removes its file) from one that
// crashed, even for a server taken back from an earlier run of the app.
std::string PidFileLines(const domain::Instance& inst) {
  if (inst.run_dir.empty()) return {};
  return fmt::format(
      "\n# Written at the start, removed by a clean shutdown\n"
      "pidfile {}\n",
      RedisQuoted(paths::Join({inst.run_dir, std::string(kPidFileName)})));
}

}  // namespace

Result<std::string> RenderConfig(const domain::Instance& inst) {
  if (auto ok = engines::CheckSingleLine("instance name", inst.name, kConfigName); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = engines::CheckSingleLine("run folder", inst.run_dir, kConfigName); !ok) {
    return Fail(ok.error());
  }
  return fmt::format(
      "# Velmora managed redis.conf\n"
      "# Instance: {}\n"
      "\n"
      "# Network\n"
      "bind 127.0.0.1\n"
      "port {}\n"
      "protected-mode yes\n"
      "\n"
      "# Persistence (working directory is set to inst.DataDir by supervisor)\n"
      "dir ./\n"
      "save 300 1\n"
      "appendonly no\n"
      "\n"
      "# Logging (empty string forces output to stdout/stderr, captured by Velmora)\n"
      "loglevel notice\n"
      "logfile \"\"\n"
      "\n"
      "# Disable daemonize - Velmora manages the process\n"
      "daemonize no\n"
      "\n"
      "# The command line stays as launched: it names this instance's\n"
      "# configuration file in full, which tells its server apart from any other\n"
      "set-proc-title no\n"
      "{}{}",
      inst.name, inst.port, PidFileLines(inst), SigtermLines(inst));
}

Result<std::vector<std::string>> Adapter::AvailableVersions() const {
  return manifest::EngineVersions(kEngine);
}

domain::ConnectionDetails Adapter::ConnectionDetails(const domain::Instance& inst) const {
  domain::ConnectionDetails d;
  d.host = "127.0.0.1";
  d.port = inst.port;
  d.database = "0";
  d.uri = fmt::format("redis://127.0.0.1:{}", inst.port);
  return d;
}

Result<std::string> Adapter::EngineBinPath(const std::string& version) const {
  std::string base = paths::EnginePath(std::string(kEngine), version);
  static constexpr std::array<std::string_view, 2> kDirect = {"bin", ""};
  static constexpr std::array<std::string_view, 1> kNames = {kServer};
  if (auto dir = engines::FindToolFolder(base, kDirect, kNames)) return *dir;
  return Fail(Errorf("redis {} binaries not found at {}", version, base));
}

Result<std::string> Adapter::BinExe(const std::string& version, const std::string& tool) const {
  auto bin = EngineBinPath(version);
  if (!bin) return Fail(bin.error());
  return paths::Join({*bin, tool});
}

Status Adapter::Initialize(const domain::Instance& inst) const {
  for (const std::string* dir : {&inst.data_dir, &inst.config_dir, &inst.log_dir}) {
    if (auto ok = engines::MkdirAll(*dir, 0755); !ok) {
      return Fail(Wrapf(ok.error(), "mkdir {}: {}", *dir, ok.error().Text()));
    }
  }
  return WriteConfigFile(inst);
}

Status Adapter::WriteConfigFile(const domain::Instance& inst) const {
  for (const std::string* dir : {&inst.config_dir, &inst.log_dir, &inst.data_dir, &inst.run_dir}) {
    if (dir->empty()) continue;
    if (auto ok = engines::MkdirAll(*dir, 0755); !ok) {
      return Fail(Wrapf(ok.error(), "create dir {}: {}", *dir, ok.error().Text()));
    }
  }
  auto text = RenderConfig(inst);
  if (!text) return Fail(text.error());
  return engines::WriteConfigText(paths::Join({inst.config_dir, kConfigName}), *text);
}

Status Adapter::WriteConfig(const domain::Instance& inst) const { return WriteConfigFile(inst); }

Result<engines::ServerProcess> Adapter::Start(const domain::Instance& inst) const {
  // The server writes into its log and run folders by name: a link in the
  // place of either would take its writes elsewhere.
  if (auto ok = CheckOwnFolder("log folder", inst.log_dir); !ok) return Fail(ok.error());
  if (!inst.run_dir.empty()) {
    if (auto ok = CheckOwnFolder("run folder", inst.run_dir); !ok) return Fail(ok.error());
  }
  if (engines::StatErrno(paths::Join({inst.config_dir, kConfigName})) == ENOENT) {
    if (auto ok = Initialize(inst); !ok) return Fail(Wrap("auto-initialize redis: ", ok.error()));
  }
  if (auto ok = WriteConfigFile(inst); !ok) {
    return Fail(Wrap("update redis configuration: ", ok.error()));
  }
  // The server writes its pid file itself, by the name redis.conf gives it.
  if (std::string pid_file = PidFilePath(inst); !pid_file.empty()) {
    if (auto ok = engines::ClearStalePidFile(pid_file); !ok) return Fail(ok.error());
  }
  auto server = BinExe(inst.version, std::string(kServer));
  if (!server) return Fail(server.error());
  auto options = engines::Command(engines::DirOf(*server), *server, {ConfigArgument(inst)});
  options.working_dir = inst.data_dir;
  return engines::LaunchServer(std::move(options), paths::Join({inst.log_dir, "redis.log"}),
                               {"", "start redis-server: "});
}

bool Adapter::WaitGoneFromPort(const domain::Instance& inst,
                               std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!IsRunning(inst)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Status Adapter::Stop(const domain::Instance& inst) const {
  auto cli = BinExe(inst.version, "redis-cli");
  if (!cli) {
    // Without its client the server is asked by signal: on SIGTERM Redis
    // saves its snapshot and exits as it does on SHUTDOWN SAVE.
    if (inst.pid > 0) return engines::TerminateStoredServer(inst.pid, ShutdownSignal());
    return Ok();
  }
  // The server writes its snapshot before it exits, so every write since the
  // last periodic one survives the stop. The client waits for as long as
  // the server works on it, which for a large data set or a slow disk may
  // be minutes; a server that does nothing at all (a frozen one) ends the
  // client's wait after the stall limit.
  auto server = engines::WatchEngineServer(inst.pid);
  engines::ServerPatience patience = engines::StopPatience(server ? inst.pid : 0);
  std::optional<engines::WaitEnd> gave_up;
  auto run = engines::RunStopTool(
      engines::Command(engines::DirOf(*cli), *cli,
                       {"-p", std::to_string(inst.port), "shutdown", "save"}),
      patience, gave_up);
  // A server that cannot write its snapshot refuses to exit and says so; it
  // keeps running with its data, which a kill would lose.
  if (std::optional<std::string> refusal = ShutdownRefusal(run.output)) {
    return Fail(Wrapf(Error(std::string(engines::kStopRefused)), "{}",
                      RefusalText(*refusal, paths::Join({inst.log_dir, "redis.log"}))));
  }
  if (!server) {
    // Not a process of ours to follow: whatever answered is looked for on
    // its port for a little while.
    WaitGoneFromPort(inst, std::chrono::seconds(3));
    return Ok();
  }
  if (gave_up) return server->WaitExit(std::chrono::milliseconds(0)) ? Ok() : engines::StopOutcome(*gave_up);
  // A SHUTDOWN that the server takes gets no reply: the server closes the
  // connection as it exits. Any reply is one it turned away (NOAUTH once the
  // user has set a password, NOPERM, an unknown command), and redis-cli
  // exits 0 on it all the same; a client that could not run or connect
  // delivered nothing either. The server is then asked by its own signal,
  // on which it saves as it would on SHUTDOWN SAVE.
  if (!run.Ok() || !run.output.empty()) {
    // A server that cannot write its snapshot refuses the signal as it
    // refuses SHUTDOWN, and says so in its log.
    const std::string log = paths::Join({inst.log_dir, "redis.log"});
    const std::uint64_t logged = engines::LogSize(log);
    auto refused = [&]() -> std::optional<Error> {
      constexpr std::string_view kRefusal = "Errors trying to shut down the server";
      constexpr std::size_t kTail = 16 * 1024;
      if (engines::LogSince(log, logged, kTail).find(kRefusal) == std::string::npos) {
        return std::nullopt;
      }
      return Wrapf(Error(std::string(engines::kStopRefused)), "{}",
                   RefusalText(std::string(kRefusal), log));
    };
    return engines::ShutDownBySignal(inst.pid, *server, ShutdownSignal(), patience, refused);
  }
  return engines::StopOutcome(patience.AwaitExit(*server));
}

namespace {

// The first reply of the server to PING, up to `limit` bytes; empty when
// nothing answers.
std::string PingReply(std::int64_t port) {
  if (port < 0 || port > 65535) return {};
  auto sock = ports::DialLoopback(static_cast<int>(port), std::chrono::milliseconds(300));
  if (!sock) return {};
  if (!ports::SetIoTimeout(*sock, std::chrono::milliseconds(300))) return {};
  static constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";
  if (::send(sock->Fd(), kPing.data(), kPing.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kPing.size())) {
    return {};
  }
  char buf[64];
  ssize_t n = ::recv(sock->Fd(), buf, sizeof buf, 0);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool Adapter::IsRunning(const domain::Instance& inst) const {
  return PingReply(inst.port).find("PONG") != std::string::npos;
}

engines::Readiness Adapter::Probe(const domain::Instance& inst) const {
  const std::string reply = PingReply(inst.port);
  if (reply.find("PONG") != std::string::npos) return engines::Readiness::kReady;
  // "-LOADING Redis is loading the dataset in memory": alive, and busy.
  if (reply.starts_with("-LOADING")) return engines::Readiness::kLoading;
  return engines::Readiness::kDown;
}

std::optional<std::int64_t> Adapter::ReportedServerPid(const domain::Instance& inst) const {
  return ServerProcessId(inst.port);
}

std::string Adapter::PidFilePath(const domain::Instance& inst) const {
  if (inst.run_dir.empty()) return {};
  return paths::Join({inst.run_dir, std::string(kPidFileName)});
}

domain::EngineType Adapter::Type() const { return std::string(kEngine); }

Status Adapter::ValidatePort(std::int64_t port) const { return engines::ValidateServerPort(port); }

}  // namespace velmora::redis
