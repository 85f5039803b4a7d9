#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/diag.h"
#include "engines/ownership.h"
#include "engines/process.h"
#include "engines/root_refusal.h"
#include "manager/logs.h"
#include "manager/manager.h"
#include "manager/pid_file.h"

namespace velmora::manager {
namespace {

using namespace std::chrono_literals;

constexpr auto kHealthDeadline = 15s;
// How long a killed server may take to be gone.
constexpr auto kKillWait = 5s;
// Why a start launched nothing.
constexpr std::string_view kQuitting = "the application is quitting";
constexpr std::string_view kCancelledDownload = "cancelled while its engine was downloading";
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
  if (inst.status == "running") return Ok();

  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  if (!runner) return Fail(Errorf("unknown engine: {}", inst.engine));
  if (Status s = engines::RefuseRoot(inst.engine, effective_uid_()); !s) return Fail(s.error());
  auto failed = [&](const Error& e) { return Fail(Wrapf(e, "start {}: {}", inst.name, e.Text())); };
  if (refusing_starts_.load()) return failed(Error(std::string(kQuitting)));

  // A server of ours may outlive its row's status (a health wait that ran
  // out, a status that could not be stored): one that answers is taken
  // back as it is; one that does not is ended, as it would hold the port.
  if (std::optional<int64_t> ours = OurServerPid(inst)) {
    if (runner->IsRunning(inst)) {
      if (Status s = SetStatus(inst.id, "running", *ours); !s) return failed(s.error());
      WatchServer(inst, *ours, nullptr, false);
      return Ok();
    }
    if (Status s = StopLocked(id); !s) return Fail(s.error());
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

  HealthWait health = WaitForHealth(inst, *runner, server.get(), kHealthDeadline);
  if (health.exited) {
    // What the server said before it went is the reason it did; this start
    // reports it, not the watch.
    watch_.Forget(inst.id);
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
  // The server is left running with its id stored, so stop and stop-all can
  // still end it; it is watched on, and its row turns "running" should it
  // answer after all.
  if (Status s = SetStatus(inst.id, "error", pid); !s) return unrecorded(s.error());
  WatchServer(inst, pid, server, true);
  return Fail(Errorf("instance {} did not become ready within timeout", inst.name));
}

Manager::HealthWait Manager::WaitForHealth(const domain::Instance& inst, EngineRunner& runner,
                                           engines::Process* server,
                                           std::chrono::milliseconds limit) {
  const Clock::TimePoint began = clock_->Now();
  const Clock::TimePoint deadline = began + limit;
  while (clock_->Now() < deadline) {
    const bool answers = runner.IsRunning(inst);
    // Asked after the probe: an answer on the port while our server has
    // already gone comes from someone else.
    if (server != nullptr) {
      if (auto polled = server->Poll(); polled && polled->has_value()) {
        return {.ready = false, .exited = **polled};
      }
    }
    if (answers) return {.ready = true, .exited = std::nullopt};
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - began);
    clock_->Sleep(std::clamp(waited / kHealthPollDivisor, std::chrono::milliseconds(kHealthPollMin),
                             std::chrono::milliseconds(kHealthPollMax)));
  }
  return {};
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
  std::optional<int64_t> ours = OurServerPid(inst);
  if (ours) {
    if (Status stopped = StopServer(inst, *runner, *ours); !stopped) {
      // A server that refused to stop still runs, and still holds its data.
      const bool refused = stopped.error().Is(engines::kStopRefused);
      (void)SetStatus(inst.id, refused ? "running" : "error", *ours);
      if (refused) WatchServer(inst, *ours, nullptr, false);
      return failed(stopped.error());
    }
  }
  const Status done = SetStatus(inst.id, "stopped", 0);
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
  // One limit for the engine's own stop and the wait for the exit: a server
  // that never answers (a frozen one) is killed when it is up.
  const auto deadline = std::chrono::steady_clock::now() + engines::kStopLimit;
  engines::ExitWatch server(pid);
  Status stopped = runner.Stop(target);
  if (!stopped && stopped.error().Is(engines::kStopRefused)) return stopped;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if ((stopped || !runner.IsRunning(target)) &&
      server.WaitExit(std::max(left, std::chrono::milliseconds(0)))) {
    return Ok();
  }
  engines::SignalEngineServer(pid, SIGKILL);
  if (server.WaitExit(kKillWait)) return Ok();
  if (stopped) return Fail(Errorf("server process {} did not exit", pid));
  return stopped;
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

StopAllOutcome Manager::StopAllWithResults() {
  WaitForRepair();
  StopAllOutcome out;
  auto listed = store_->ListInstances();
  if (!listed) {
    out.status = Fail(listed.error());
    return out;
  }
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> stops;
  for (const domain::Instance& row : *listed) {
    stops.emplace_back([this, &mu, &failures, &out, id = row.id] {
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
          (inst.status == "error" && (inst.pid > 0 || (Runner(inst.engine) && OurServerPid(inst))));
      if (!active) return;
      domain::ShutdownResult r;
      r.instance_id = inst.id;
      r.name = inst.name;
      r.engine = inst.engine;
      r.success = true;
      Status s = StopLocked(inst.id);
      std::lock_guard lock(mu);
      if (s) {
        out.results.push_back(std::move(r));
        WriteDiagnostic(
            fmt::format("INFO: instance {} ({}) stopped successfully\n", inst.name, inst.engine));
      } else {
        r.success = false;
        r.error = s.error().Text();
        failures.push_back(fmt::format("{} ({}): {}", inst.name, inst.engine, s.error().Text()));
        out.results.push_back(std::move(r));
        WriteDiagnostic(fmt::format("ERROR: instance {} ({}) failed to stop: {}\n", inst.name,
                                    inst.engine, s.error().Text()));
      }
    });
  }
  for (std::thread& t : stops) t.join();
  if (!failures.empty()) {
    out.status = Fail(Errorf("errors stopping instances: {}", JoinTexts(failures)));
  }
  return out;
}

void Manager::RefuseStarts() { refusing_starts_.store(true); }

Status Manager::StopAll() { return StopAllWithResults().status; }

}  // namespace velmora::manager
