#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "engines/root_refusal.h"
#include "manager/installed_versions.h"
#include "manager/manager.h"
#include "manager/text.h"
#include "manager/uuid.h"
#include "paths/paths.h"

namespace velmora::manager {
namespace {

// mkdir -p with mode 0755 for every folder it makes; failures are the
// caller's to ignore.
void MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

// True when the engine version is unpacked already or the current manifest
// lists an archive of it for this platform.
bool VersionAvailable(Manager& manager, const domain::EngineType& engine,
                      const std::string& version, const EngineRunner& runner) {
  if (runner.EngineBinPath(version)) return true;
  std::shared_ptr<const manifest::Manifest> m = manager.CurrentManifest();
  return m && m->LookupPlatformEntry(engine, version).has_value();
}

// The version a new instance gets, or why there is none to be had.
Result<std::string> SettleVersion(Manager& manager, const domain::EngineType& engine,
                                  const std::string& requested, const EngineRunner& runner) {
  const std::string_view product = domain::EngineProductName(engine);
  if (!requested.empty() && requested != "latest") {
    // The version becomes part of the engine's folder name; a text that
    // could climb out of the engines folder never gets that far.
    if (!manifest::IsSafeVersionText(requested)) {
      return Fail(Errorf("invalid version {}", Quote(requested)));
    }
    // A version that can be neither found nor downloaded would only make a
    // row that fails its set-up.
    if (!VersionAvailable(manager, engine, requested, runner)) {
      return Fail(Errorf("{} {} is not available", product, requested));
    }
    return requested;
  }
  // "latest": the first listed version that can be had, else the newest one
  // already unpacked.
  if (auto listed = manager.AvailableVersions(engine)) {
    for (const std::string& v : *listed) {
      if (manifest::IsSafeVersionText(v) && VersionAvailable(manager, engine, v, runner)) return v;
    }
  }
  std::vector<std::string> installed = InstalledVersions(engine, runner);
  if (!installed.empty()) return installed.front();
  return Fail(Errorf("no version of {} is available", product));
}

}  // namespace

Result<domain::Instance> Manager::CreateInstance(const CreateInstanceRequest& req) {
  WaitForRepair();
  std::shared_ptr<EngineRunner> runner = Runner(req.engine);
  if (!runner) return Fail(Errorf("unknown engine {}", Quote(req.engine)));
  if (Status s = engines::RefuseRoot(req.engine, effective_uid_()); !s) return Fail(s.error());

  if (req.version.size() > manifest::kMaxVersionLength) {
    return Fail(
        Errorf("version must not be longer than {} characters", manifest::kMaxVersionLength));
  }
  auto settled = SettleVersion(*this, req.engine, req.version, *runner);
  if (!settled) return Fail(settled.error());
  const std::string& version = *settled;

  // The name is written into the engine's configuration file as a comment;
  // a line break there would start a directive of the user's choosing.
  std::string trimmed(TrimSpace(req.name));
  if (Status s = CheckInstanceName(trimmed); !s) return Fail(s.error());
  // Names and ports count as taken once saved: the choice and the save are
  // one step for racing creates.
  std::lock_guard create_lock(create_mu_);
  std::string name = trimmed.empty() ? SuggestName(req.engine, version) : DisambiguateName(trimmed);

  // Only 0 asks for a port; any other number, negative ones too, is the
  // port wanted and is refused when it is out of range.
  int64_t port = req.port;
  if (port != 0) {
    if (Status s = ValidatePort(port, ""); !s) return Fail(s.error());
  } else {
    port = SuggestPort(req.engine);
    if (port <= 0) return Fail(Errorf("no available port found for {}", req.engine));
  }

  auto id = NewUUID();
  if (!id) return Fail(id.error());

  const std::string dir = paths::InstancePath(*id);
  domain::Instance inst;
  inst.id = *id;
  inst.name = name;
  inst.engine = req.engine;
  inst.version = version;
  inst.port = port;
  inst.status = "downloading";
  inst.data_dir = paths::Join({dir, "data"});
  inst.config_dir = paths::Join({dir, "config"});
  inst.log_dir = paths::Join({dir, "logs"});
  inst.run_dir = paths::Join({dir, "run"});
  inst.pid = 0;
  inst.created_at = domain::Timestamp::Now();
  inst.updated_at = domain::Timestamp::Now();

  MakeDirs(dir);
  MakeDirs(inst.config_dir);
  MakeDirs(inst.log_dir);
  MakeDirs(inst.run_dir);

  const bool download = !runner->EngineBinPath(version).has_value();

  inst.status = "downloading";
  if (Status s = store_->SaveInstance(inst); !s) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return Fail(Wrap("save instance: ", s.error()));
  }

  tasks_.Spawn([this, copy = inst, runner, download] { RunSetup(copy, runner, download); });
  return inst;
}

void Manager::RunSetup(domain::Instance inst, std::shared_ptr<EngineRunner> runner, bool download) {
  if (download) {
    Status s = DownloadEngine(inst.engine, inst.version);
    // An instance deleted meanwhile has nothing left to report on.
    if (!Stored(inst.id)) return;
    if (!s) {
      (void)store_->UpdateStatus(inst.id, "error", 0);
      EmitStatus(inst.id, "error");
      Emit("instance:error", nlohmann::ordered_json::array(
                                 {inst.id, fmt::format("Download failed: {}", s.error().Text())}));
      return;
    }
  }

  Status initialized = Ok();
  bool stored = WhileStored(inst.id, [&] {
    domain::DownloadProgress p;
    p.engine = inst.engine;
    p.version = inst.version;
    p.bytes_done = 0;
    p.bytes_total = 0;
    p.percent = 100;
    p.phase = "initializing";
    p.message = "Initializing database...";
    Emit("download:progress", nlohmann::ordered_json::array({p}));
    initialized = runner->Initialize(inst);
  });
  if (!stored) return;  // deleted meanwhile: its folder went too

  // The end of the set-up is an operation on the row like any other: it
  // waits for one under way and reports only on a row still being set up.
  auto guard = op_locks_.Lock(inst.id);
  auto now = store_->GetInstance(inst.id);
  if (!now || now->status != "downloading") return;
  if (!initialized) {
    (void)SetStatus(inst.id, "error", 0);
    Emit("instance:error",
         nlohmann::ordered_json::array(
             {inst.id, fmt::format("Initialize failed: {}", initialized.error().Text())}));
    return;
  }
  if (Status s = SetStatus(inst.id, "stopped", 0); !s) {
    Emit("instance:error", nlohmann::ordered_json::array(
                               {inst.id, fmt::format("Initialize failed: {}", s.error().Text())}));
    return;
  }
  Emit("download:complete", nlohmann::ordered_json::array({inst.engine, inst.version}));
}

}  // namespace velmora::manager
