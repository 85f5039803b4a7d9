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

StopAllOutcome Manager::StopAllWithResults(
    std::optional<std::chrono::steady_clock::time_point> give_up_at) {
  StopAllOutcome out;
  // A caller with an end (a quit) does not wait for the repair, which may be
  // stopping a server that saves for minutes: the rows it has not reached
  // yet are stopped as they are stored, and the one it works on is held by
  // it, so it is waited for like any row under an operation.
  if (!give_up_at) WaitForRepair();
  // Only rows with a server to stop get a task, so that stopped rows, however
  // many, cost nothing but the listing. A row whose status is about to change
  // is held by the operation changing it: a start under way (one that has
  // read "stopped" and not yet written "starting") holds its row from before
  // this snapshot, so it is waited for and its server stopped, never passed
  // over. Taken before the listing, so that an operation that ends between
  // the two has left its row's status for the listing to read.
  const std::set<std::string> in_flight = op_locks_.InFlight();
  auto listed = store_->ListInstances();
  if (!listed) {
    out.status = Fail(listed.error());
    return out;
  }
  std::vector<domain::Instance> rows;
  for (domain::Instance& row : *listed) {
    if (in_flight.contains(row.id) || Active(row)) rows.push_back(std::move(row));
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
    for (const domain::Instance& row : rows) {
      if (row.status == "stopped" || row.status == "downloading") continue;
      if (std::optional<int64_t> ours = OurServer(row)) {
        work.emplace(row.id, std::make_pair(*ours, engines::ProgressWatch(*ours)));
      }
    }
  }
  std::vector<std::thread> stops;
  for (const domain::Instance& row : rows) {
    stop_tasks_.fetch_add(1);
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
      // Decided again under the instance's lock, as the operation that held
      // it left the row.
      auto guard = op_locks_.Lock(id);
      auto got = store_->GetInstance(id);
      if (!got) return;  // removed meanwhile
      const domain::Instance& inst = *got;
      if (!Active(inst)) return;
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
    for (const domain::Instance& row : rows) {
      if (!shared->under_way.contains(row.id)) continue;
      // Still at work: never ended for the caller's sake. One that did no
      // work at all the whole time is ended as a stalled one would be.
      std::string why = fmt::format("stop {}: {}", row.name, engines::kServerStillWorking);
      if (auto it = work.find(row.id);
          it != work.end() && idle >= stall_limit_ && !it->second.second.Advanced() &&
          engines::KillServer(it->second.first, it->second.second.Tree())) {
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
  if (give_up_at) {
    // A repair not yet done still writes rows, and may be stopping a server.
    std::lock_guard repair(repair_mu_);
    out.still_stopping = out.still_stopping || !repair_done_;
  }
  if (!shared->failures.empty()) {
    out.status = Fail(Errorf("errors stopping instances: {}", JoinTexts(shared->failures)));
  }
  return out;
}

bool Manager::Active(const domain::Instance& inst) const {
  if (inst.status == "running" || inst.status == "starting" || inst.status == "stopping") {
    return true;
  }
  // A row in "error" may still have a server of ours behind it.
  return inst.status == "error" && (inst.pid > 0 || (Runner(inst.engine) && OurServer(inst)));
}

WorkCounts Manager::Work() const {
  return {.row_locks = op_locks_.Taken(),
          .stop_tasks = stop_tasks_.load(),
          .downloads_joined = downloads_joined_.load()};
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
