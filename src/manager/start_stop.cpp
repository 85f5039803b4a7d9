#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/diag.h"
#include "domain/timestamp.h"
#include "engines/adapter_support.h"
#include "engines/ownership.h"
#include "engines/progress.h"
#include "engines/process.h"
#include "engines/root_refusal.h"
#include "manager/logs.h"
#include "manager/manager.h"
#include "manager/pid_file.h"
#include "paths/paths.h"

namespace velmora::manager {
namespace {

using namespace std::chrono_literals;

constexpr auto kHealthDeadline = 15s;
// How long a killed server may take to be gone.
constexpr auto kKillWait = 5s;
// A server that did some work this recently, or said it was still loading,
// is busy at the end of a health wait: it is followed, not failed.
constexpr auto kBusyWindow = 3s;
// How long a server of ours that neither answers nor works is looked at
// before a start ends it to launch a new one.
constexpr auto kIdleBeforeRelaunch = 3s;
// How often a health wait looks at the server's work.
constexpr auto kWorkLook = 250ms;
// Why a start launched nothing.
constexpr std::string_view kQuitting = "the application is quitting";
constexpr std::string_view kCancelledDownload = "cancelled while its engine was downloading";
constexpr std::string_view kStillStopping =
    "the server is still saving its data on its way out; start it again once it has stopped";
// The pause between two health probes: a sixteenth of the time waited so
// far, within these bounds. Every engine's probe costs a file read or a
// refused loopback connection until the server is ready, so even a slow
// start is looked at a hundred times a second and is seen within a few
// milliseconds of being ready.
constexpr auto kHealthPollMin = 2ms;
constexpr auto kHealthPollMax = 10ms;
constexpr int kHealthPollDivisor = 16;
// How much of its log a server that exited at start shows in the error.
constexpr int kExitLogLines = 10;

// Why a server was ended by force: it did no work for `idle`.
Error ForcedEnd(std::chrono::milliseconds idle) {
  return Wrapf(Error(std::string(kEndedByForce)),
               "server ended by force after {} s without progress; changes since its last save "
               "may be lost",
               std::chrono::duration_cast<std::chrono::seconds>(idle).count());
}

std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "; ";
    out += texts[i];
  }
  return out;
}

}  // namespace

Status Manager::StartInstance(const std::string& id) {
  WaitForRepair();
  auto guard = op_locks_.Lock(id);
  return StartLocked(id);
}

Status Manager::StartLocked(const std::string& id) {
  auto got = store_->GetInstance(id);
  if (!got) return Fail(got.error());
  domain::Instance inst = *got;

  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  if (!runner) return Fail(Errorf("unknown engine: {}", inst.engine));
  // A row says "running" only as long as its server lives: one that went
  // while its status could not be stored is started again.
  std::optional<int64_t> ours = OurServer(inst);
  if (inst.status == "running" && ours) return Ok();
  if (Status s = engines::RefuseRoot(inst.engine, effective_uid_()); !s) return Fail(s.error());
  auto failed = [&](const Error& e) { return Fail(Wrapf(e, "start {}: {}", inst.name, e.Text())); };
  if (refusing_starts_.load()) return failed(Error(std::string(kQuitting)));
  // A server on its way out, still saving its data, is neither waited for
  // here nor ended: its row turns "stopped" once it has gone.
  if (inst.status == "stopping" && ours) return failed(Error(std::string(kStillStopping)));

  // A server of ours may outlive its row's status (a health wait that ran
  // out, a status that could not be stored): one that answers is taken
  // back as it is, and one that is still loading its data is waited for and
  // followed, never ended. Only one that neither answers nor works is ended,
  // as it would hold the port.
  if (ours) {
    engines::ExitWatch server(*ours);
    HealthWait health = WaitForHealth(inst, *runner, {.adopted = &server, .pid = *ours},
                                      kHealthDeadline, kIdleBeforeRelaunch);
    if (health.ready) {
      if (Status s = SetStatus(inst.id, "running", *ours); !s) return failed(s.error());
      WatchServer(inst, *ours, nullptr, false);
      return Ok();
    }
    if (health.busy) return StillLoading(inst, *ours, nullptr);
    if (!health.exited) {
      // One ended by force is gone all the same (its end was told), and
      // the start goes on.
      if (Status s = StopLocked(id); !s && !s.error().Is(kEndedByForce)) return Fail(s.error());
    }
    inst.status = "stopped";
    inst.pid = 0;
  }

  bool downloaded = false;
  if (!runner->EngineBinPath(inst.version)) {
    if (Status s = SetStatus(inst.id, "downloading", 0); !s) return failed(s.error());
    Status fetched = Ok();
    {
      // The download is the engine's, not the row's: meanwhile the row is
      // free, as a row being set up is, so that a delete ("Cancel and
      // remove") or a stop acts at once instead of after the launch.
      InstanceLocks::Released released = op_locks_.Release(id);
      fetched = DownloadEngine(inst.engine, inst.version);
    }
    // Only a row still waiting for its engine goes on to its launch.
    auto now = store_->GetInstance(id);
    if (!now && now.error().Text() != store::kErrNoRows) return Fail(now.error());
    if (now && now->status == "running") return Ok();
    if (!now || now->status != "downloading") return failed(Error(std::string(kCancelledDownload)));
    if (refusing_starts_.load()) {
      (void)SetStatus(inst.id, "stopped", 0);
      return failed(Error(std::string(kQuitting)));
    }
    if (!fetched) {
      (void)SetStatus(inst.id, "error", 0);
      return Fail(Wrapf(fetched.error(), "download {} {}: {}", inst.engine, inst.version,
                        fetched.error().Text()));
    }
    inst = *now;
    downloaded = true;
  }

  if (Status s = runner->ValidatePort(inst.port); !s) {
    if (downloaded) (void)SetStatus(inst.id, "error", 0);
    return Fail(Wrap("port conflict: ", s.error()));
  }

  // A quit may have begun while this start waited on a server of ours.
  if (refusing_starts_.load()) return failed(Error(std::string(kQuitting)));
  if (Status s = SetStatus(inst.id, "starting", 0); !s) return failed(s.error());
  const LogMarks logs_before = MarkLogs(inst.log_dir);
  auto started = runner->Start(inst);
  if (!started) {
    (void)SetStatus(inst.id, "error", 0);
    return failed(started.error());
  }
  const ServerProcess& server = *started;
  const int64_t pid = server ? server->Pid() : 0;
  // A server whose status cannot be stored would be one nobody knows of:
  // it is ended before the failure is reported.
  auto unrecorded = [&](const Error& e) {
    watch_.Forget(inst.id);
    if (pid > 0) (void)StopServer(inst, *runner, pid);
    (void)SetStatus(inst.id, "stopped", 0);
    return failed(e);
  };
  // Known from the first moment, so that whatever happens next (a stop, a
  // delete, a quit, a crash of this app) can find and end the server.
  if (Status s = SaveStatus(inst.id, "starting", pid); !s) return unrecorded(s.error());
  WatchServer(inst, pid, server, false);

  HealthWait health = WaitForHealth(inst, *runner, {.child = server.get(), .pid = pid},
                                    kHealthDeadline, std::nullopt);
  if (health.exited) {
    // What the server said before it went is the reason it did; this start
    // reports it, not the watch.
    watch_.Forget(inst.id);
    if (refusing_starts_.load()) {
      // Asked to stop by the quit while it started.
      (void)SetStatus(inst.id, "stopped", 0);
      return failed(Error(std::string(kQuitting)));
    }
    (void)SetStatus(inst.id, "error", 0);
    std::string said = LogsSince(inst.log_dir, logs_before, kExitLogLines);
    if (!said.empty() && said.back() == '\n') said.pop_back();
    Error cause = said.empty() ? Errorf("server exited with {}", health.exited->Text())
                               : Errorf("server exited with {}\n{}", health.exited->Text(), said);
    return failed(cause);
  }
  if (health.ready) {
    if (Status s = SetStatus(inst.id, "running", pid); !s) return unrecorded(s.error());
    return Ok();
  }
  if (health.busy) return StillLoading(inst, pid, server);
  // The server is left running with its id stored, so stop and stop-all can
  // still end it; it is watched on, and its row turns "running" should it
  // answer after all.
  if (Status s = SetStatus(inst.id, "error", pid); !s) return unrecorded(s.error());
  WatchServer(inst, pid, server, true);
  return Fail(Errorf("instance {} did not become ready within timeout", inst.name));
}

Status Manager::StillLoading(const domain::Instance& inst, int64_t pid, ServerProcess child) {
  // A server that loads a large data set, or replays its journal, is busy
  // for as long as that takes: it stays "starting", and the watch turns it
  // "running" once it answers.
  (void)SetStatus(inst.id, "starting", pid);
  WatchServer(inst, pid, std::move(child), true);
  return Fail(Errorf("start {}: instance {} is still loading its data and will be running once it is ready",
                     inst.name, inst.name));
}

std::optional<int64_t> Manager::OurServer(const domain::Instance& inst) const {
  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  return OurServerPid(inst, runner ? runner->PidFilePath(inst) : std::string());
}

Manager::HealthWait Manager::WaitForHealth(const domain::Instance& inst, EngineRunner& runner,
                                           const WatchedServer& server,
                                           std::chrono::milliseconds limit,
                                           std::optional<std::chrono::milliseconds> idle_limit) {
  const Clock::TimePoint began = clock_->Now();
  const Clock::TimePoint deadline = began + limit;
  // Made at the first look: a server that is ready at once (most are) costs
  // no reading of the process table.
  std::optional<engines::ProgressWatch> work;
  Clock::TimePoint last_busy = began;
  Clock::TimePoint next_look = began + kWorkLook;
  bool busy_seen = false;
  bool loading = false;
  while (clock_->Now() < deadline) {
    const engines::Readiness answer = runner.Probe(inst);
    // Asked after the probe: an answer on the port while our server has
    // already gone comes from someone else.
    if (server.child != nullptr) {
      if (auto polled = server.child->Poll(); polled && polled->has_value()) {
        return {.ready = false, .exited = **polled, .busy = false};
      }
    } else if (server.adopted != nullptr && server.adopted->WaitExit(0ms)) {
      return {.ready = false, .exited = engines::ExitStatus{}, .busy = false};
    }
    if (answer == engines::Readiness::kReady) return {.ready = true, .exited = std::nullopt, .busy = false};
    const Clock::TimePoint now = clock_->Now();
    loading = answer == engines::Readiness::kLoading;
    if (loading) {
      last_busy = now;
      busy_seen = true;
    }
    if (now >= next_look) {
      // The work is read from the system, which costs more than a probe.
      next_look = now + kWorkLook;
      if (!work) {
        work.emplace(server.pid);
      } else if (work->Advanced()) {
        last_busy = now;
        busy_seen = true;
      }
    }
    if (idle_limit && now - last_busy >= *idle_limit) return {};
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
    clock_->Sleep(std::clamp(waited / kHealthPollDivisor, std::chrono::milliseconds(kHealthPollMin),
                             std::chrono::milliseconds(kHealthPollMax)));
  }
  return {.ready = false,
          .exited = std::nullopt,
          .busy = loading || (busy_seen && clock_->Now() - last_busy < kBusyWindow)};
}

Status Manager::StopInstance(const std::string& id) {
  WaitForRepair();
  auto guard = op_locks_.Lock(id);
  return StopLocked(id);
}

Status Manager::StopLocked(const std::string& id) {
  auto got = store_->GetInstance(id);
  if (!got) return Fail(got.error());
  const domain::Instance& inst = *got;
  if (inst.status == "stopped") return Ok();

  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  if (!runner) return Fail(Errorf("unknown engine: {}", inst.engine));
  auto failed = [&](const Error& e) { return Fail(Wrapf(e, "stop {}: {}", inst.name, e.Text())); };

  // The server's end from here on is ours, not a crash.
  watch_.Forget(inst.id);
  // A status that cannot be stored (a store locked by another program, a
  // full disk) stops no less: the server is ended first, and the failed
  // write is reported after.
  const Status marked = SetStatus(inst.id, "stopping", inst.pid);
  // No shutdown command and no signal reaches a server that cannot be shown
  // to be ours: whatever answers on the port then is somebody else's, and
  // this instance has no server left to stop.
  Status ended = Ok();
  if (std::optional<int64_t> ours = OurServer(inst)) {
    ended = StopServer(inst, *runner, *ours);
    if (!ended && !ended.error().Is(kEndedByForce)) {
      const Error& why = ended.error();
      if (why.Is(engines::kStopRefused)) {
        // A server that refused to stop still runs, and still holds its data.
        (void)SetStatus(inst.id, "running", *ours);
        WatchServer(inst, *ours, nullptr, false);
      } else if (why.Is(engines::kServerStillWorking)) {
        // Still saving after all this time: it stops by itself, and the
        // watch turns the row "stopped" when it has.
        (void)SetStatus(inst.id, "stopping", *ours);
        WatchServer(inst, *ours, nullptr, false);
      } else {
        (void)SetStatus(inst.id, "error", *ours);
      }
      return failed(why);
    }
  }
  // A server ended by force is gone all the same: the row says so, and the
  // call says how.
  const Status done = SetStatus(inst.id, "stopped", 0);
  if (!ended) {
    TellForcedEnd(inst, fmt::format("stop {}: {}", inst.name, ended.error().Text()));
    return failed(ended.error());
  }
  if (!marked) return failed(marked.error());
  if (!done) return failed(done.error());
  return Ok();
}

Status Manager::StopServer(const domain::Instance& inst, EngineRunner& runner, int64_t pid) {
  domain::Instance target = inst;
  target.pid = pid;
  // "Stopped" means the process is gone: engines answer their shutdown
  // command (and close their port) before their server has exited, and a
  // start right after would find the port or the data folder still held.
  engines::ExitWatch server(pid);
  Status stopped = runner.Stop(target);
  if (!stopped && (stopped.error().Is(engines::kStopRefused) ||
                   stopped.error().Is(engines::kServerStillWorking))) {
    return stopped;
  }
  if (server.WaitExit(0ms)) return Ok();
  // The adapter has waited on a server that did nothing at all for the
  // stall limit; any other outcome with the server still there (a tool that
  // failed, or said it was done too soon) is followed here the same way: as
  // long as the server works, it is waited for.
  if (stopped || !stopped.error().Is(engines::kServerStalled)) {
    switch (engines::ServerPatience(pid, stall_limit_, engines::kStopCap).AwaitExit(server)) {
      case engines::WaitEnd::kExited:
        return Ok();
      case engines::WaitEnd::kCapped:
        return Fail(Error(std::string(engines::kServerStillWorking)));
      case engines::WaitEnd::kStalled:
        break;
    }
  }
  engines::SignalEngineServer(pid, SIGKILL);
  if (!server.WaitExit(kKillWait)) {
    return Fail(Errorf("server process {} did not exit, even when killed", pid));
  }
  return Fail(ForcedEnd(stall_limit_));
}

void Manager::TellForcedEnd(const domain::Instance& inst, const std::string& reason) {
  WriteDiagnostic(fmt::format("WARN: instance {} ({}): {}\n", inst.name, inst.engine, reason));
  AppendToLog(inst, reason);
  Emit("instance:error", nlohmann::ordered_json::array({inst.id, reason}));
}

void Manager::AppendToLog(const domain::Instance& inst, std::string_view line) {
  engines::AppendToLog(paths::Join({inst.log_dir, std::string(kAppLogName)}),
                       fmt::format("{} {}\n", domain::Timestamp::Now().FormatRFC3339(), line));
}

Status Manager::StartAll() {
  WaitForRepair();
  auto listed = store_->ListInstances();
  if (!listed) return Fail(listed.error());
  std::vector<std::string> failures;
  for (const domain::Instance& inst : *listed) {
    if (inst.status != "stopped" && inst.status != "error") continue;
    if (Status s = StartInstance(inst.id); !s) {
      failures.push_back(fmt::format("{}: {}", inst.name, s.error().Text()));
    }
  }
  if (!failures.empty()) {
    return Fail(Errorf("errors starting instances: {}", JoinTexts(failures)));
  }
  return Ok();
}

StopAllOutcome Manager::StopAllWithResults(
    std::optional<std::chrono::steady_clock::time_point> give_up_at) {
  WaitForRepair();
  StopAllOutcome out;
  auto listed = store_->ListInstances();
  if (!listed) {
    out.status = Fail(listed.error());
    return out;
  }
  // Shared with the stops: one still under way when the caller gives up
  // finishes on its own.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<domain::ShutdownResult> results;
    std::vector<std::string> failures;
    std::set<std::string> under_way;  // ids
  };
  auto shared = std::make_shared<Shared>();
  // With an end, the work of each server of ours is followed from now: one
  // whose stop could not even begin in time (its row held by another
  // operation) and that has done nothing since is frozen, not saving.
  const auto began = std::chrono::steady_clock::now();
  std::map<std::string, std::pair<int64_t, engines::ProgressWatch>> work;
  if (give_up_at) {
    for (const domain::Instance& row : *listed) {
      if (row.status == "stopped" || row.status == "downloading") continue;
      if (std::optional<int64_t> ours = OurServer(row)) {
        work.emplace(row.id, std::make_pair(*ours, engines::ProgressWatch(*ours)));
      }
    }
  }
  std::vector<std::thread> stops;
  for (const domain::Instance& row : *listed) {
    {
      std::lock_guard lock(shared->mu);
      shared->under_way.insert(row.id);
    }
    auto stop = [this, shared, id = row.id] {
      struct Done {
        Shared& s;
        const std::string& id;
        ~Done() {
          std::lock_guard lock(s.mu);
          s.under_way.erase(id);
          s.cv.notify_all();
        }
      } done{*shared, id};
      // Decided under the instance's lock: a start under way (one that has
      // read "stopped" and not yet written "starting") is waited for and
      // its server stopped, never passed over.
      auto guard = op_locks_.Lock(id);
      auto got = store_->GetInstance(id);
      if (!got) return;  // removed meanwhile
      const domain::Instance& inst = *got;
      // A row in "error" may still have a server of ours behind it.
      const bool active =
          inst.status == "running" || inst.status == "starting" || inst.status == "stopping" ||
          (inst.status == "error" && (inst.pid > 0 || (Runner(inst.engine) && OurServer(inst))));
      if (!active) return;
      domain::ShutdownResult r;
      r.instance_id = inst.id;
      r.name = inst.name;
      r.engine = inst.engine;
      r.success = true;
      Status s = StopLocked(inst.id);
      std::lock_guard lock(shared->mu);
      if (s) {
        shared->results.push_back(std::move(r));
        WriteDiagnostic(
            fmt::format("INFO: instance {} ({}) stopped successfully\n", inst.name, inst.engine));
      } else {
        r.success = false;
        r.error = s.error().Text();
        shared->failures.push_back(
            fmt::format("{} ({}): {}", inst.name, inst.engine, s.error().Text()));
        shared->results.push_back(std::move(r));
        WriteDiagnostic(fmt::format("ERROR: instance {} ({}) failed to stop: {}\n", inst.name,
                                    inst.engine, s.error().Text()));
      }
    };
    if (give_up_at) {
      tasks_.Spawn(std::move(stop));
    } else {
      stops.emplace_back(std::move(stop));
    }
  }
  for (std::thread& t : stops) t.join();
  std::unique_lock lock(shared->mu);
  if (give_up_at) {
    shared->cv.wait_until(lock, *give_up_at, [&] { return shared->under_way.empty(); });
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    for (const domain::Instance& row : *listed) {
      if (!shared->under_way.contains(row.id)) continue;
      // Still at work: never ended for the caller's sake. One that did no
      // work at all the whole time is ended as a stalled one would be.
      std::string why = fmt::format("stop {}: {}", row.name, engines::kServerStillWorking);
      if (auto it = work.find(row.id);
          it != work.end() && idle >= stall_limit_ && !it->second.second.Advanced() &&
          engines::SignalEngineServer(it->second.first, SIGKILL)) {
        why = fmt::format("stop {}: {}", row.name, ForcedEnd(idle).Text());
        TellForcedEnd(row, why);
      }
      domain::ShutdownResult r{.instance_id = row.id,
                               .name = row.name,
                               .engine = row.engine,
                               .success = false,
                               .error = why};
      shared->failures.push_back(fmt::format("{} ({}): {}", row.name, row.engine, r.error));
      shared->results.push_back(std::move(r));
    }
  }
  out.results = shared->results;
  out.still_stopping = !shared->under_way.empty();
  if (!shared->failures.empty()) {
    out.status = Fail(Errorf("errors stopping instances: {}", JoinTexts(shared->failures)));
  }
  return out;
}

void Manager::AskServersToStop() {
  auto listed = store_->ListInstances();
  if (!listed) return;
  for (const domain::Instance& inst : *listed) {
    if (inst.status == "stopped" || inst.status == "downloading") continue;
    std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
    if (!runner) continue;
    if (std::optional<int64_t> ours = OurServer(inst)) {
      (void)engines::SignalEngineServerAlone(*ours, runner->ShutdownSignal());
    }
  }
}

void Manager::RefuseStarts() { refusing_starts_.store(true); }

Status Manager::StopAll() { return StopAllWithResults().status; }

}  // namespace velmora::manager
