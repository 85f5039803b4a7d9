#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// How long a killed server may take to be gone.
constexpr auto kKillWait = 5s;

}  // namespace

Status Manager::StopInstance(const std::string& id) {
  WaitForRepair();
  // A stop already under way ends the server; this one would only wait
  // behind it for as long as the server saves.
  auto guard = op_locks_.LockUnlessStopping(id);
  if (!guard) {
    auto got = store_->GetInstance(id);
    if (!got) return Fail(got.error());
    const Error why{std::string(engines::kServerStillWorking)};
    return Fail(Wrapf(why, "stop {}: {}", got->name, why.Text()));
  }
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

  // Calls that would wait behind this stop answer at once meanwhile.
  InstanceLocks::StopMark stopping = op_locks_.MarkStopping(id);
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

void Manager::FollowLeftStopping(const std::string& id, int64_t pid) {
  auto guard = op_locks_.Lock(id);
  auto got = store_->GetInstance(id);
  // Another operation (a stop, a delete) has dealt with it meanwhile.
  if (!got || got->status != "stopping" || OurServer(*got) != pid) return;
  const domain::Instance& inst = *got;
  // Calls that would wait behind this stop answer at once meanwhile.
  InstanceLocks::StopMark stopping = op_locks_.MarkStopping(id);
  engines::ExitWatch server(pid);
  watch_.Forget(id);
  engines::ServerPatience patience(pid, stall_limit_, engines::kStopCap);
  const Status ended = AwaitServerEnd(pid, server, patience, false);
  if (ended) {
    (void)SetStatus(id, "stopped", 0);
  } else if (ended.error().Is(engines::kServerStillWorking)) {
    // Still saving after all this time: it stops by itself, and the watch
    // turns the row "stopped" when it has.
    WatchServer(inst, pid, nullptr, false);
  } else if (ended.error().Is(kEndedByForce)) {
    (void)SetStatus(id, "stopped", 0);
    TellForcedEnd(inst, fmt::format("stop {}: {}", inst.name, ended.error().Text()));
  } else {
    (void)SetStatus(id, "error", pid);
  }
}

Status Manager::StopServer(const domain::Instance& inst, EngineRunner& runner, int64_t pid) {
  domain::Instance target = inst;
  target.pid = pid;
  // "Stopped" means the server and every process of it are gone: engines
  // answer their shutdown command (and close their port) before their
  // server has exited, a PostgreSQL's workers may outlive their postmaster
  // by a moment, and a start right after would find the port, the data
  // folder or the shared memory still held.
  engines::ExitWatch server(pid);
  engines::ServerTree processes(pid);
  Status stopped = Ok();
  {
    // While the engine's own stop runs, the processes of the server are
    // followed, so that one left behind by its server (reparented away) is
    // still known to be the server's.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread pinner([&] {
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, engines::ServerPatience::kLook, [&] { return done; })) {
        lock.unlock();
        (void)processes.Look();
        lock.lock();
      }
    });
    stopped = runner.Stop(target);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    pinner.join();
  }
  if (!stopped && (stopped.error().Is(engines::kStopRefused) ||
                   stopped.error().Is(engines::kServerStillWorking))) {
    return stopped;
  }
  // Patience from here on: the adapter has had its own.
  engines::ServerPatience patience(std::move(processes), stall_limit_, engines::kStopCap);
  if (server.WaitExit(0ms) && patience.Tree().Gone()) return Ok();
  return AwaitServerEnd(pid, server, patience,
                        !stopped && stopped.error().Is(engines::kServerStalled));
}

Status Manager::AwaitServerEnd(int64_t pid, const engines::ExitWatch& server,
                               engines::ServerPatience& patience, bool stalled) {
  // A server that did no work for the stall limit is ended at once; any
  // other still there (a tool that failed, or said it was done too soon) is
  // waited for as long as it works.
  if (!stalled) {
    switch (patience.AwaitExit(server)) {
      case engines::WaitEnd::kExited:
        return Ok();
      case engines::WaitEnd::kCapped:
        return Fail(Error(std::string(engines::kServerStillWorking)));
      case engines::WaitEnd::kStalled:
        break;
    }
  }
  engines::ServerTree& tree = patience.Tree();
  (void)engines::KillServer(pid, tree);
  switch (engines::AwaitKilled(tree, kKillWait, engines::kStopCap)) {
    case engines::KillEnd::kGone:
      break;
    case engines::KillEnd::kDiskWaiting:
      // Killed, and going once its last write returns.
      return Fail(Error(std::string(engines::kServerStillWorking)));
    case engines::KillEnd::kResisted: {
      std::vector<std::int64_t> left = tree.Alive();
      return Fail(Errorf("server process {} did not exit, even when killed",
                         left.empty() ? pid : left.front()));
    }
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
}  // namespace velmora::manager
