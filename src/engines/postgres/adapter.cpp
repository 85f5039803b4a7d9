#include "engines/postgres/adapter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/diag.h"
#include "base/small_file.h"
#include "engines/adapter_support.h"
#include "engines/command.h"
#include "engines/config_text.h"
#include "engines/env.h"
#include "engines/files.h"
#include "engines/ownership.h"
#include "engines/postgres/wire.h"
#include "engines/process.h"
#include "manifest/manifest.h"
#include "paths/paths.h"

namespace velmora::postgres {
namespace {

constexpr std::string_view kEngine = "postgresql";
constexpr std::string_view kServer = "postgres";
constexpr std::string_view kConfigName = "postgresql.conf";

// The probe's connection: the server is on this machine and ready.
constexpr auto kProbeIo = std::chrono::milliseconds(500);
// The role set-up: how long a start may take, how often its state is read,
// and the limit of each exchange.
constexpr auto kRoleSetupWait = std::chrono::seconds(30);
constexpr auto kRoleSetupLook = std::chrono::milliseconds(5);
constexpr auto kRoleSetupIo = std::chrono::seconds(5);

// Makes whichever of the two superusers is missing.
constexpr std::string_view kEnsureRoles =
    "DO $$BEGIN\n"
    "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'postgres') THEN\n"
    "  CREATE ROLE postgres SUPERUSER LOGIN;\n"
    "END IF;\n"
    "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'dev') THEN\n"
    "  CREATE ROLE dev SUPERUSER LOGIN;\n"
    "END IF;\n"
    "END$$";

// A stop waits this long for a role set-up's exchange under way to end:
// the exchange's own limit and a moment.
constexpr auto kRoleSetupEndWait = kRoleSetupIo + std::chrono::seconds(1);

// The role set-ups under way, by data folder. A stop ends its server's set-up
// before it asks the server to shut down: the set-up's connection would be
// cut by the shutdown, or turned away while the server shuts down, and the
// server would log either as FATAL.
class RoleSetups {
 public:
  struct Task {
    bool stopping = false;
    bool done = false;
  };

  std::shared_ptr<Task> Begin(const std::string& data_dir) {
    std::lock_guard lock(mu_);
    auto task = std::make_shared<Task>();
    tasks_.emplace(data_dir, task);
    return task;
  }

  void End(const std::string& data_dir, const std::shared_ptr<Task>& task) {
    std::lock_guard lock(mu_);
    task->done = true;
    auto [first, last] = tasks_.equal_range(data_dir);
    for (auto it = first; it != last; ++it) {
      if (it->second == task) {
        tasks_.erase(it);
        break;
      }
    }
    changed_.notify_all();
  }

  bool Stopping(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(mu_);
    return task->stopping;
  }

  // Waits `wait`, or less when a stop comes; true when it came.
  bool StopsWithin(const std::shared_ptr<Task>& task, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, wait, [&] { return task->stopping; });
  }

  // Tells the set-ups of `data_dir` to end and waits, at most `limit`, until
  // they have.
  void Stop(const std::string& data_dir, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::vector<std::shared_ptr<Task>> ending;
    auto [first, last] = tasks_.equal_range(data_dir);
    for (auto it = first; it != last; ++it) {
      it->second->stopping = true;
      ending.push_back(it->second);
    }
    if (ending.empty()) return;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [&] {
      return std::all_of(ending.begin(), ending.end(), [](const auto& t) { return t->done; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<std::string, std::shared_ptr<Task>> tasks_;
};

// Never destroyed: a set-up thread may still end after the program's exit
// has begun.
RoleSetups& Setups() {
  static auto* setups = new RoleSetups;
  return *setups;
}

// The states of postmaster.pid in which the server takes connections.
bool Ready(std::string_view state) { return state == "ready" || state == "standby"; }

// Texts pg_ctl prints when there is no server to stop.
constexpr std::array<std::string_view, 4> kNotRunningPhrases = {"not running", "No such process",
                                                                "PID file", "does not exist"};

}  // namespace

Result<std::string> RenderConfig(const domain::Instance& inst) {
  if (auto ok = engines::CheckSingleLine("instance name", inst.name, kConfigName); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = engines::CheckSingleLine("data folder path", inst.data_dir, kConfigName); !ok) {
    return Fail(ok.error());
  }
  return fmt::format(
      "# Velmora managed postgresql.conf\n"
      "# Instance: {}\n"
      "\n"
      "listen_addresses = '127.0.0.1'\n"
      "port = {}\n"
      "\n"
      "# Data directory (managed by Velmora)\n"
      "data_directory = '{}'\n"
      "\n"
      "# Logging\n"
      "log_destination = 'stderr'\n"
      "logging_collector = off\n"
      "\n"
      "# Unix socket (macOS) or Windows named pipe\n"
      "unix_socket_directories = '{}'\n"
      "\n"
      "# Resource tuning for local dev\n"
      "max_connections = 50\n"
      "shared_buffers = 32MB\n"
      "work_mem = 4MB\n"
      "maintenance_work_mem = 64MB\n"
      "\n"
      "# Don't fsync aggressively on dev machine  \n"
      "fsync = on\n"
      "synchronous_commit = local\n",
      inst.name, inst.port, engines::PgQuoteInner(inst.data_dir), engines::PgQuoteInner("/tmp"));
}

Result<std::vector<std::string>> Adapter::AvailableVersions() const {
  return manifest::EngineVersions(kEngine);
}

domain::ConnectionDetails Adapter::ConnectionDetails(const domain::Instance& inst) const {
  domain::ConnectionDetails d;
  d.host = "127.0.0.1";
  d.port = inst.port;
  d.user = "postgres";
  d.database = "postgres";
  d.uri = fmt::format("postgresql://{}@127.0.0.1:{}/{}", d.user, inst.port, d.database);
  return d;
}

Result<std::string> Adapter::EngineBinPath(const std::string& version) const {
  std::string base = paths::EnginePath(std::string(kEngine), version);
  static constexpr std::array<std::string_view, 3> kDirect = {"bin", "pgsql/bin", ""};
  static constexpr std::array<std::string_view, 1> kNames = {kServer};
  if (auto dir = engines::FindToolFolder(base, kDirect, kNames)) return *dir;
  return Fail(Errorf("postgresql {} binaries not found at {} (download first)", version, base));
}

Result<std::string> Adapter::BinExe(const std::string& version, const std::string& tool) const {
  auto bin = EngineBinPath(version);
  if (!bin) return Fail(bin.error());
  return paths::Join({*bin, tool});
}

Status Adapter::Initialize(const domain::Instance& inst) const {
  if (engines::Exists(paths::Join({inst.data_dir, "PG_VERSION"}))) return Ok();
  // initdb writes PG_VERSION first, so a cluster it never finished would pass
  // for a made one: the cluster is built beside the data folder and moved
  // into place only once initdb has succeeded. Nothing in it records the
  // folder it was built in.
  const std::string staging = engines::StagingDir(inst.data_dir);
  if (auto ok = engines::RemoveAll(staging); !ok) {
    return Fail(Wrap("remove unfinished data dir: ", ok.error()));
  }
  if (auto ok = engines::MkdirAll(staging, 0700); !ok) {
    return Fail(Wrap("mkdir data dir: ", ok.error()));
  }
  auto initdb = BinExe(inst.version, "initdb");
  if (!initdb) return Fail(initdb.error());
  auto run = engines::CombinedOutput(engines::Command(
      engines::DirOf(*initdb), *initdb,
      {"-D", staging, "-U", "postgres", "-A", "trust", "--encoding=UTF8", "--no-locale"}));
  if (!run.Ok()) {
    // initdb prints its banner and progress before the cause: the error
    // names the cause, and the server's log keeps all that initdb said.
    if (engines::MkdirAll(inst.log_dir, 0755)) {
      engines::AppendToLog(paths::Join({inst.log_dir, "server.log"}), run.output);
    }
    return Fail(engines::ToolFailure("initdb", run));
  }
  if (auto ok = engines::Rename(staging, inst.data_dir); !ok) {
    return Fail(Wrap("move data dir into place: ", ok.error()));
  }
  return WriteConfigFile(inst);
}

Status Adapter::WriteConfigFile(const domain::Instance& inst) const {
  if (auto ok = engines::MkdirAll(inst.config_dir, 0755); !ok) {
    return Fail(Wrap("mkdir config dir: ", ok.error()));
  }
  if (auto ok = engines::MkdirAll(inst.log_dir, 0755); !ok) {
    return Fail(Wrap("mkdir log dir: ", ok.error()));
  }
  if (auto ok = engines::MkdirAll(inst.run_dir, 0755); !ok) {
    return Fail(Wrap("mkdir run dir: ", ok.error()));
  }
  auto text = RenderConfig(inst);
  if (!text) return Fail(text.error());
  return engines::WriteConfigText(paths::Join({inst.config_dir, kConfigName}), *text);
}

Status Adapter::WriteConfig(const domain::Instance& inst) const { return WriteConfigFile(inst); }

namespace {

// A postmaster.pid left by a server that died names a number that may since
// have gone to another process, and PostgreSQL refuses to start ("lock file
// already exists") for as long as that process lives. A postmaster works in
// its data folder: a live process that provably works elsewhere is not this
// folder's server, and its file is stale. Anything less certain is left to
// PostgreSQL's own check.
void RemoveStalePidFile(const std::string& data_dir) {
  const std::string file = PostmasterPidPath(data_dir);
  Result<std::string> text = ReadSmallFile(file, 4096);
  if (!text) return;
  std::int64_t pid = 0;
  const std::string first = text->substr(0, text->find('\n'));
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
  if (ec != std::errc() || end != first.data() + first.size() || pid <= 0) return;
  if (engines::WorksOutside(pid, data_dir)) ::unlink(file.c_str());
}

}  // namespace

Result<engines::ServerProcess> Adapter::Start(const domain::Instance& inst) const {
  // The server's output goes to a log in this folder: a link in its place
  // would take it elsewhere.
  if (auto ok = CheckOwnFolder("log folder", inst.log_dir); !ok) return Fail(ok.error());
  if (engines::StatErrno(paths::Join({inst.data_dir, "PG_VERSION"})) == ENOENT) {
    if (auto ok = Initialize(inst); !ok) {
      return Fail(Wrap("auto-initialize postgresql: ", ok.error()));
    }
  }
  if (auto ok = WriteConfigFile(inst); !ok) {
    return Fail(Wrap("update postgres configuration: ", ok.error()));
  }
  // The server reads a lock file it finds before it replaces it: a FIFO
  // there would hold it for good, a link would have it read another file.
  if (auto lock = OpenOwnFile(PostmasterPidPath(inst.data_dir), OwnFileUse::kRead);
      !lock && lock.error().SysErrno() != ENOENT) {
    return Fail(lock.error());
  }
  RemoveStalePidFile(inst.data_dir);
  auto server = BinExe(inst.version, std::string(kServer));
  if (!server) return Fail(server.error());
  auto options = engines::Command(
      engines::DirOf(*server), *server,
      {"-D", inst.data_dir, "-c", "config_file=" + paths::Join({inst.config_dir, kConfigName})});
  auto proc = engines::LaunchServer(std::move(options), paths::Join({inst.log_dir, "server.log"}),
                                    {"open log file: ", "start postgres: "});
  if (!proc) return Fail(proc.error());
  // Known before Start returns, so that a stop right after it finds the set-up.
  auto task = Setups().Begin(inst.data_dir);
  std::thread([self = *this, inst, server = std::weak_ptr<engines::Process>(*proc), task] {
    RunReportingExceptions("postgresql role set-up", [&] {
      struct Ended {
        const std::string& dir;
        const std::shared_ptr<RoleSetups::Task>& task;
        ~Ended() { Setups().End(dir, task); }
      } ended{inst.data_dir, task};
      self.EnsureRoles(inst, server, [&](std::chrono::milliseconds wait) {
        return wait.count() > 0 ? Setups().StopsWithin(task, wait) : Setups().Stopping(task);
      });
    });
  }).detach();
  return *proc;
}

void Adapter::EnsureRoles(
    const domain::Instance& inst, const std::weak_ptr<engines::Process>& server,
    const std::function<bool(std::chrono::milliseconds)>& stopped_within) const {
  // The roles are made once the server accepts connections, beside the
  // client's first one: a client never waits for them. The server's state
  // line is a file read, so looking often costs nothing and makes no
  // connection that the server would log as refused.
  const auto deadline = std::chrono::steady_clock::now() + kRoleSetupWait;
  // Whether the server is ours to talk to: no stop has come, it runs and
  // takes connections; kGone once a stop has come or the server has ended.
  enum class Server { kStarting, kServing, kGone };
  auto look = [&] {
    if (stopped_within(std::chrono::milliseconds(0))) return Server::kGone;
    auto proc = server.lock();
    if (!proc) return Server::kGone;
    const bool ready = Ready(PidFileState(inst.data_dir));
    // Asked after the state line: a server that has ended gets no roles,
    // whatever its lock file still says.
    if (auto ended = proc->Poll(); !ended || ended->has_value()) return Server::kGone;
    return ready ? Server::kServing : Server::kStarting;
  };
  for (;;) {
    const Server now = look();
    if (now == Server::kGone) return;
    if (now == Server::kServing) break;
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (stopped_within(kRoleSetupLook)) return;
  }
  // A cluster made by initdb has the role postgres; one made with dev as its
  // first role gets postgres from dev. The second try is made only on a
  // server still serving: one that shuts down would turn it away, and log
  // that.
  for (const char* user : {"postgres", "dev"}) {
    if (look() != Server::kServing) return;
    if (RunStatement(inst.port, user, std::string(kEnsureRoles), kRoleSetupIo)) return;
  }
}

Status Adapter::Stop(const domain::Instance& inst) const {
  Setups().Stop(inst.data_dir, kRoleSetupEndWait);
  auto pg_ctl = BinExe(inst.version, "pg_ctl");
  if (!pg_ctl) {
    // Without pg_ctl the server is asked as pg_ctl asks it: SIGINT is the
    // fast shutdown, which ends every session and leaves a clean cluster.
    if (inst.pid > 0) return engines::TerminateStoredServer(inst.pid, ShutdownSignal());
    return Fail(pg_ctl.error());
  }
  // With our server known, pg_ctl only asks for the fast shutdown and the
  // exit is awaited on the process itself: pg_ctl's own wait looks only
  // every 100 ms. The shutdown checkpoint of a large cluster may take
  // minutes, and is waited for as long as the server works on it.
  auto server = engines::WatchEngineServer(inst.pid);
  engines::ServerPatience patience = engines::StopPatience(server ? inst.pid : 0);
  std::optional<engines::WaitEnd> gave_up;
  auto run = engines::RunStopTool(
      engines::Command(engines::DirOf(*pg_ctl), *pg_ctl,
                       {"stop", "-D", inst.data_dir, "-m", "fast", server ? "-W" : "-w"}),
      patience, gave_up);
  if (run.Ok()) {
    if (!server) return Ok();
    return engines::StopOutcome(patience.AwaitExit(*server));
  }
  if (gave_up && server) {
    // pg_ctl was ended while the server did no work.
    return server->WaitExit(std::chrono::milliseconds(0)) ? Ok() : engines::StopOutcome(*gave_up);
  }
  // pg_ctl failed and our server is still there (its lock file gone or
  // unreadable, pg_ctl unable to run): the server is asked as pg_ctl would
  // have asked it, by its own signal.
  if (server) return engines::ShutDownBySignal(inst.pid, *server, ShutdownSignal(), patience);

  // A server that let pg_ctl wait out the stop's time is still there, whatever
  // a probe of it says.
  bool stopped = false;
  for (auto phrase : kNotRunningPhrases) {
    if (run.output.find(phrase) != std::string::npos) {
      stopped = true;
      break;
    }
  }
  if (!run.timed_out && (stopped || !IsRunning(inst))) {
    ::unlink(PostmasterPidPath(inst.data_dir).c_str());
    return Ok();
  }
  // A stored pid that names no server of ours leaves nothing of ours to
  // stop: whatever answers on the port is somebody else's.
  if (inst.pid > 0) return Ok();
  return Fail(
      Wrapf(run.status.error(), "pg_ctl stop: {} ({})", run.output, run.status.error().Text()));
}

bool Adapter::IsRunning(const domain::Instance& inst) const {
  // The server marks its lock file "ready" once it accepts connections;
  // before that a connection would only be refused, and logged as such.
  // The one connection then confirms that it is this server on this port.
  // An instance whose engine has gone is only looked for on its port.
  if (!EngineBinPath(inst.version)) {
    return engines::TcpAnswers(inst.port, std::chrono::milliseconds(500));
  }
  if (!Ready(PidFileState(inst.data_dir))) return false;
  const Greeting answer = Greet(inst.port, "postgres", kProbeIo);
  return answer == Greeting::kAccepted || answer == Greeting::kRefused;
}

engines::Readiness Adapter::Probe(const domain::Instance& inst) const {
  if (IsRunning(inst)) return engines::Readiness::kReady;
  // A server that replays its journal after a crash, or has not yet opened
  // its cluster, says "starting" in its lock file until it takes clients.
  if (EngineBinPath(inst.version) && PidFileState(inst.data_dir) == "starting") {
    return engines::Readiness::kLoading;
  }
  return engines::Readiness::kDown;
}

std::string Adapter::PidFilePath(const domain::Instance& inst) const {
  return PostmasterPidPath(inst.data_dir);
}

domain::EngineType Adapter::Type() const { return std::string(kEngine); }

Status Adapter::ValidatePort(std::int64_t port) const { return engines::ValidateServerPort(port); }

}  // namespace velmora::postgres
