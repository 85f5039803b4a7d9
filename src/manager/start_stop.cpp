#include <signal.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/diag.h"
#include "engines/ownership.h"
#include "engines/process.h"
#include "manager/manager.h"

namespace velmora::manager {
namespace {

using namespace std::chrono_literals;

constexpr auto kHealthDeadline = 15s;
constexpr auto kHealthPoll = 250ms;
constexpr auto kKillSettle = 100ms;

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
  auto got = store_->GetInstance(id);
  if (!got) return Fail(got.error());
  const domain::Instance& inst = *got;
  if (inst.status == "running") return Ok();

  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  if (!runner) return Fail(Errorf("unknown engine: {}", inst.engine));

  bool downloaded = false;
  if (!runner->EngineBinPath(inst.version)) {
    SetStatus(inst.id, "downloading", 0);
    if (Status s = DownloadEngine(inst.engine, inst.version); !s) {
      SetStatus(inst.id, "error", 0);
      return Fail(
          Wrapf(s.error(), "download {} {}: {}", inst.engine, inst.version, s.error().Text()));
    }
    downloaded = true;
  }

  if (Status s = runner->ValidatePort(inst.port); !s) {
    if (downloaded) SetStatus(inst.id, "error", 0);
    return Fail(Wrap("port conflict: ", s.error()));
  }

  SetStatus(inst.id, "starting", 0);
  auto started = runner->Start(inst);
  if (!started) {
    SetStatus(inst.id, "error", 0);
    return Fail(Wrapf(started.error(), "start {}: {}", inst.name, started.error().Text()));
  }
  const int64_t pid = *started ? (*started)->Pid() : 0;

  if (WaitForHealth(inst, *runner, kHealthDeadline)) {
    SetStatus(inst.id, "running", pid);
    return Ok();
  }
  // The server is left running with its id stored, so stop and stop-all can
  // still end it.
  SetStatus(inst.id, "error", pid);
  return Fail(Errorf("instance {} did not become ready within timeout", inst.name));
}

bool Manager::WaitForHealth(const domain::Instance& inst, EngineRunner& runner,
                            std::chrono::milliseconds limit) {
  const Clock::TimePoint deadline = clock_->Now() + limit;
  while (clock_->Now() < deadline) {
    if (runner.IsRunning(inst)) return true;
    clock_->Sleep(kHealthPoll);
  }
  return false;
}

Status Manager::StopInstance(const std::string& id) {
  auto got = store_->GetInstance(id);
  if (!got) return Fail(got.error());
  const domain::Instance& inst = *got;
  if (inst.status == "stopped") return Ok();

  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  if (!runner) return Fail(Errorf("unknown engine: {}", inst.engine));

  SetStatus(inst.id, "stopping", inst.pid);
  Status stopped = runner->Stop(inst);
  if (stopped) {
    SetStatus(inst.id, "stopped", 0);
    return Ok();
  }
  if (!runner->IsRunning(inst)) {
    SetStatus(inst.id, "stopped", 0);
    return Ok();
  }
  if (inst.pid > 0) {
    // Only a process that is still one of our engine servers is killed: the
    // stored id may by now belong to an unrelated program.
    engines::SignalEngineServer(inst.pid, SIGKILL);
    clock_->Sleep(kKillSettle);
    if (!runner->IsRunning(inst)) {
      SetStatus(inst.id, "stopped", 0);
      return Ok();
    }
  }
  SetStatus(inst.id, "error", inst.pid);
  return Fail(Wrapf(stopped.error(), "stop {}: {}", inst.name, stopped.error().Text()));
}

Status Manager::StartAll() {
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
  StopAllOutcome out;
  auto listed = store_->ListInstances();
  if (!listed) {
    out.status = Fail(listed.error());
    return out;
  }
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> stops;
  for (const domain::Instance& inst : *listed) {
    const bool active = inst.status == "running" || inst.status == "starting" ||
                        inst.status == "stopping" || (inst.status == "error" && inst.pid > 0);
    if (!active) continue;
    stops.emplace_back([this, &mu, &failures, &out, inst] {
      domain::ShutdownResult r;
      r.instance_id = inst.id;
      r.name = inst.name;
      r.engine = inst.engine;
      r.success = true;
      Status s = StopInstance(inst.id);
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

Status Manager::StopAll() { return StopAllWithResults().status; }

}  // namespace velmora::manager
