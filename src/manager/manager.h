#pragma once

// The instance manager: owns the store, the engine adapters, the current
// release manifest and the table of in-flight engine downloads. Every change
// of an instance's status goes through it, and it reports what happens in the
// background as events through the shell context.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "autostart/autostart.h"
#include "base/error.h"
#include "desktop/opener.h"
#include "desktop/terminal.h"
#include "domain/domain.h"
#include "downloader/downloader.h"
#include "engines/engine_runner.h"
#include "engines/process.h"
#include "engines/progress.h"
#include "manager/clock.h"
#include "manager/instance_locks.h"
#include "manager/server_watch.h"
#include "manager/shell_context.h"
#include "manager/task_group.h"
#include "manifest/manifest.h"
#include "store/store.h"

namespace velmora::manager {

// The adapter contract lives with the adapters; the manager speaks of it as its own.
using engines::EngineRunner;
using engines::ServerProcess;

// The front end's create request.
struct CreateInstanceRequest {
  std::string name;
  domain::EngineType engine;
  std::string version;
  int64_t port = 0;
};
void to_json(nlohmann::ordered_json& j, const CreateInstanceRequest& r);
void from_json(const nlohmann::ordered_json& j, CreateInstanceRequest& r);

using Registry = std::map<domain::EngineType, std::shared_ptr<EngineRunner>>;

// The four real adapters under their engine keys.
Registry DefaultRegistry();

// What a test may replace; production code passes only the shell context.
struct Options {
  std::shared_ptr<ShellContext> ctx;
  // Empty: the four real adapters.
  std::optional<Registry> engines;
  // Null: the real clock.
  std::shared_ptr<Clock> clock;
  // Null: manifest::Fetch.
  std::function<Result<manifest::Manifest>()> fetch_manifest;
  // Null: downloader::Download.
  std::function<Status(const std::string& url, const std::string& sha256, const std::string& dest,
                       downloader::ProgressFunc progress)>
      download;
  // Null: the desktop's opener (xdg-open on Linux).
  std::shared_ptr<desktop::Opener> opener;
  // Null: the system's terminal launcher.
  std::shared_ptr<desktop::TerminalLauncher> terminal;
  // Null: launch at login for this system.
  std::shared_ptr<autostart::Autostart> autostart;
  // The user the engines would run as; null: the process's effective uid.
  std::function<unsigned()> effective_uid;
  // How long a server that is being stopped may do no work at all before it
  // is ended by force (the adapters' own waits keep engines::kStallLimit).
  std::chrono::milliseconds stall_limit = engines::kStallLimit;
};

// The innermost cause of a stop that ended its server by force: the server
// is gone, but what it had not saved may be lost. Tested with Error::Is.
inline constexpr std::string_view kEndedByForce = "server ended by force";

// The file in an instance's log folder where the app notes what it did to
// the server by force.
inline constexpr std::string_view kAppLogName = "velmora.log";

// Outcome of stop-all: one result per stopped instance, in the order the
// stops finished, and the joined error when any failed.
struct StopAllOutcome {
  std::vector<domain::ShutdownResult> results;
  Status status;
  // Some stop (or the start-up repair) was still under way when the caller
  // gave up on it.
  bool still_stopping = false;
};

// Work the manager did, counted since it was made: what a call costs is
// told by what it touched, whatever the machine's speed.
struct WorkCounts {
  // Instance locks taken (or waited for).
  std::uint64_t row_locks = 0;
  // Tasks stop-all made, one per instance it stopped or looked at again.
  std::uint64_t stop_tasks = 0;
  // Engine downloads joined by a caller while another one ran them.
  std::uint64_t downloads_joined = 0;
};

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Waits for the background tasks (manifest fetch, set-up tasks).
  ~Manager();

  void SetContext(std::shared_ptr<ShellContext> ctx);
  Result<std::vector<domain::Instance>> ListInstances();
  Result<domain::Instance> GetInstance(const std::string& id);
  // Ends the watches of the servers, then closes the store.
  Status Close();

  // Engine downloads.
  Status DownloadEngine(const domain::EngineType& engine, const std::string& version);

  // Versions, ports, names, connection details.
  Result<std::vector<std::string>> AvailableVersions(const domain::EngineType& engine);
  Result<domain::ConnectionDetails> ConnectionDetails(const std::string& id);
  int SuggestPort(const domain::EngineType& engine);
  Status ValidatePort(int64_t port, const std::string& exclude_id);
  bool CheckPort(int64_t port, const std::string& exclude_id = "");
  std::string SuggestName(const domain::EngineType& engine, const std::string& version);
  std::set<int> BookedPorts(const std::string& exclude_id);
  std::string DisambiguateName(std::string_view name);

  // Creating, starting and stopping.
  Result<domain::Instance> CreateInstance(const CreateInstanceRequest& req);
  Status StartInstance(const std::string& id);
  Status StopInstance(const std::string& id);
  Status StartAll();
  // With `give_up_at`, returns by then: a stop still under way (a server
  // still saving its data) goes on in the background, and its result says
  // so.
  StopAllOutcome StopAllWithResults(
      std::optional<std::chrono::steady_clock::time_point> give_up_at = std::nullopt);
  Status StopAll();
  // Asks every server of ours to shut down by its engine's own signal, at
  // once and without waiting for anything: not for the instances' locks
  // (a start's health wait), nor for the servers. For a quit, before its
  // stop-all.
  void AskServersToStop();
  // From now on no start launches a server: the application is quitting. A
  // start under way either finishes before a following stop-all looks at its
  // row (which then stops its server) or ends without launching.
  void RefuseStarts();

  // Editing and removing.
  Status UpdateInstance(const std::string& id, const std::string& name, int64_t port);
  Status DeleteInstance(const std::string& id);

  // Logs, data folder and terminal.
  Result<std::string> GetLogs(const std::string& id, int64_t lines);
  Status OpenDataDir(const std::string& id);
  Status OpenTerminal(const std::string& id);

  // Settings and launch at login.
  bool GetLaunchOnLogin();
  Status SetLaunchOnLogin(bool on);
  bool GetOpenInMenuBar();
  Status SetOpenInMenuBar(bool on);
  bool HasShownTrayHint();
  Status SetShownTrayHint(bool on);

  // The manifest in use now (the embedded one until the fetch replaced it);
  // may be null only when a test cleared it.
  std::shared_ptr<const manifest::Manifest> CurrentManifest() const;
  void SetManifest(std::shared_ptr<const manifest::Manifest> m);

  // Blocks until the manifest fetch and every set-up task have ended.
  void WaitForBackgroundTasks();

  // Blocks until the start-up repair has gone through every stored row.
  // Every call that changes an instance waits here first, so the repair
  // never works on a row under a user's start, stop, edit or delete.
  void WaitForRepair();

  WorkCounts Work() const;

 private:
  friend Result<std::unique_ptr<Manager>> New(Options options);
  struct DownloadJob;

  Manager(std::unique_ptr<store::Store> store, Options options);

  void Emit(std::string_view name, nlohmann::ordered_json args);
  void EmitStatus(const std::string& id, std::string_view status);
  // Stores the status ("save status "S": REASON" when that fails).
  Status SaveStatus(const std::string& id, std::string_view status, int64_t pid);
  // Stores the status and announces it; a write that fails is not announced.
  Status SetStatus(const std::string& id, std::string_view status, int64_t pid);
  // As SetStatus, for a step that goes no further when the store refuses
  // it: the row then keeps what it had (a status still waiting to be
  // written included), and nothing of this one is written later.
  Status SetStatusOrNothing(const std::string& id, std::string_view status, int64_t pid);
  Status WriteStatus(const std::string& id, std::string_view status, int64_t pid,
                     bool keep_if_refused);
  // The bodies of StartInstance and StopInstance, run under the instance's
  // lock by their callers.
  Status StartLocked(const std::string& id);
  Status StopLocked(const std::string& id);
  // Ends the server `pid` of `inst`, ours: the engine's own stop, waited for
  // as long as the server keeps working. Only a server that did no work for
  // the stall limit is killed, and the error then says so (kEndedByForce);
  // one that refused to stop to keep its data, or still saves after
  // engines::kStopCap, is left running. Touches no status.
  Status StopServer(const domain::Instance& inst, EngineRunner& runner, int64_t pid);
  void ReconcileOnStartup();
  // Follows the server `pid` of a row the last run left "stopping", as a
  // stop follows its server, under the row's lock: gone, the row reads
  // "stopped"; still saving after engines::kStopCap, it is left to the
  // watch; without any work for the stall limit, it is ended by force and
  // that is told.
  void FollowLeftStopping(const std::string& id, int64_t pid);
  // The end of a stop of the server `pid`: waits while it works (unless it
  // has `stalled` already), then ends every process of it by force. Ok once
  // all have gone on their own; else kServerStillWorking, a ForcedEnd, or
  // the error of a server that resisted the kill.
  Status AwaitServerEnd(int64_t pid, const engines::ExitWatch& server,
                        engines::ServerPatience& patience, bool stalled);
  void RepairOne(const domain::Instance& inst);
  void FailInterruptedSetup(const domain::Instance& inst, const Error* cause);
  void RunSetup(domain::Instance inst, std::shared_ptr<EngineRunner> runner, bool download);
  // How the wait for a server ended: it answered, it exited (how), or
  // neither before the time ran out; then `busy` when it was still loading
  // its data or working at the end.
  struct HealthWait {
    bool ready = false;
    std::optional<engines::ExitStatus> exited;
    bool busy = false;
  };
  // The server a health wait follows: our child, or one taken back.
  struct WatchedServer {
    engines::Process* child = nullptr;
    const engines::ExitWatch* adopted = nullptr;
    int64_t pid = 0;
  };
  // Watches the server `pid` of `inst` while its row says it is starting,
  // running or stopping (or, `until_ready`, in "error" after a start that
  // ran out of time): `child` when we launched it, else the process taken
  // back. Called under the instance's lock.
  void WatchServer(const domain::Instance& inst, int64_t pid, ServerProcess child,
                   bool until_ready);
  // What a watch reports, acted on under the instance's lock.
  void ServerEnded(const std::string& id, std::uint64_t token, int64_t pid,
                   std::optional<engines::ExitStatus> how);
  void ServerReady(const std::string& id, std::uint64_t token, int64_t pid);
  // Notes whether the pid file of `inst` names its server `pid` now.
  void NotePidFile(const domain::Instance& inst, int64_t pid);
  // Probes the server until it is ready, it exits, or `limit` is up; with
  // `idle_limit`, gives up early on a server that has neither worked nor
  // said it was loading for that long.
  HealthWait WaitForHealth(const domain::Instance& inst, EngineRunner& runner,
                           const WatchedServer& server, std::chrono::milliseconds limit,
                           std::optional<std::chrono::milliseconds> idle_limit);
  // A start whose server is still loading: the row stays "starting" and is
  // followed until the server answers; the call says so.
  Status StillLoading(const domain::Instance& inst, int64_t pid, ServerProcess child);
  // The pid of the instance's server when it is provably ours (OurServerPid
  // with the adapter's pid file).
  std::optional<int64_t> OurServer(const domain::Instance& inst) const;
  // Tells that the server of `inst` was ended by force: standard error, the
  // instance's own log and "instance:error".
  void TellForcedEnd(const domain::Instance& inst, const std::string& reason);
  // Notes `line` with the time in the instance's own log (kAppLogName).
  void AppendToLog(const domain::Instance& inst, std::string_view line);
  // Status writes the store refused: the row reads them meanwhile, and they
  // are written again until the store takes them.
  void KeepPendingStatus(const std::string& id, std::string_view status, int64_t pid);
  void ForgetPendingStatus(const std::string& id);
  void RetryPendingStatuses();
  void ApplyPendingStatus(domain::Instance& inst);
  // Runs `work`, which writes into the instance's folder, only while the
  // instance's row exists; when the row is deleted meanwhile, the folder is
  // removed once the last such work has ended. True when the work ran and
  // the row still exists.
  bool WhileStored(const std::string& id, const std::function<void()>& work);
  bool Stored(const std::string& id);
  // The row has a server to stop: it says so, or it failed with a server of
  // ours still behind it.
  bool Active(const domain::Instance& inst) const;
  Status RemoveInstanceFolder(const std::string& id);
  std::shared_ptr<EngineRunner> Runner(const domain::EngineType& engine) const;

  std::atomic<std::shared_ptr<ShellContext>> ctx_;
  std::unique_ptr<store::Store> store_;
  const Registry engines_;
  std::atomic<std::shared_ptr<const manifest::Manifest>> manifest_;
  std::mutex dl_mu_;
  std::map<std::string, std::shared_ptr<DownloadJob>> in_flight_dl_;
  std::atomic<std::uint64_t> downloads_joined_{0};
  // Held from choosing a new instance's name and port to saving its row, so
  // that racing creates see each other's choices.
  std::mutex create_mu_;
  // Guards the check that an instance's row exists together with the removal
  // of its folder, and counts, per instance, the work writing into the folder.
  std::mutex folder_mu_;
  std::map<std::string, int> folder_writers_;

  std::shared_ptr<Clock> clock_;
  std::function<Result<manifest::Manifest>()> fetch_manifest_;
  std::function<Status(const std::string&, const std::string&, const std::string&,
                       downloader::ProgressFunc)>
      download_;
  std::shared_ptr<desktop::Opener> opener_;
  std::shared_ptr<desktop::TerminalLauncher> terminal_;
  std::shared_ptr<autostart::Autostart> autostart_;
  std::function<unsigned()> effective_uid_;
  InstanceLocks op_locks_;
  ServerWatch watch_;
  // By instance, the watched server that its pid file was seen to name:
  // only such a server's missing pid file tells a clean end.
  std::mutex pid_file_mu_;
  std::map<std::string, int64_t> named_by_pid_file_;  // guarded by pid_file_mu_
  std::mutex repair_mu_;
  std::condition_variable repair_cv_;
  bool repair_done_ = true;  // guarded by repair_mu_
  std::atomic<bool> refusing_starts_{false};
  std::atomic<std::uint64_t> stop_tasks_{0};
  const std::chrono::milliseconds stall_limit_;
  struct PendingStatus {
    std::string status;
    int64_t pid = 0;
  };
  // Held over each status write and what is kept of it (before pending_mu_).
  std::mutex status_mu_;
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  std::map<std::string, PendingStatus> pending_;  // guarded by pending_mu_
  bool pending_retrying_ = false;                 // guarded by pending_mu_
  bool closing_ = false;                          // guarded by pending_mu_
  TaskGroup tasks_;  // last: joined first on destruction
};

// The longest instance name taken, in characters (Unicode code points).
inline constexpr size_t kMaxNameLength = 200;

// Checks a requested name after trimming: no line break or NUL (it is
// written into engine configuration files as a comment) and at most
// kMaxNameLength characters. Blank names are the caller's to judge.
Status CheckInstanceName(std::string_view trimmed);

// Builds the manager: folders, store, adapters, embedded manifest, background
// manifest fetch, start-up repair.
Result<std::unique_ptr<Manager>> New(std::shared_ptr<ShellContext> ctx);
Result<std::unique_ptr<Manager>> New(Options options);

}  // namespace velmora::manager
