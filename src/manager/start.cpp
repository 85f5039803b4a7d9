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
#include "manager/forced_end.h"

namespace velmora::manager {
namespace {

using namespace std::chrono_literals;

constexpr auto kHealthDeadline = 15s;
// A server of ours that neither answers nor works (by engines/progress's
// measure) over a whole work window is ended by a start, to launch a new one.
constexpr std::chrono::milliseconds kIdleBeforeRelaunch = engines::kWorkWindow;
// Why a start launched nothing.
constexpr std::string_view kQuitting = "the application is quitting";
constexpr std::string_view kCancelledDownload = "cancelled while its engine was downloading";
constexpr std::string_view kStillStopping =
    "the server is still saving its data on its way out; start it again once it has stopped";
// How much of its log a server that exited at start shows in the error.
constexpr int kExitLogLines = 10;

}  // namespace

Status Manager::StartInstance(const std::string& id) {
  WaitForRepair();
  // A server being stopped is on its way out: the start says so at once
  // rather than wait behind the stop for as long as the server saves.
  auto guard = op_locks_.LockUnlessStopping(id);
  if (!guard) {
    auto got = store_->GetInstance(id);
    if (!got) return Fail(got.error());
    const Error why{std::string(kStillStopping)};
    return Fail(Wrapf(why, "start {}: {}", got->name, why.Text()));
  }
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
    if (Status s = SetStatusOrNothing(inst.id, "downloading", 0); !s) return failed(s.error());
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
  // Refused, the start launches nothing: the row stays as it is.
  if (Status s = SetStatusOrNothing(inst.id, "starting", 0); !s) return failed(s.error());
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
  return OurServerPid(inst, runner.get());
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
}  // namespace velmora::manager
