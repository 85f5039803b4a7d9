#include "manager/manager.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "downloader/downloader.h"
#include "engines/ownership.h"
#include "manager/pid_file.h"
#include "paths/paths.h"

namespace velmora::manager {

void to_json(nlohmann::ordered_json& j, const CreateInstanceRequest& r) {
  j = nlohmann::ordered_json{
      {"name", r.name}, {"engine", r.engine}, {"version", r.version}, {"port", r.port}};
}

void from_json(const nlohmann::ordered_json& j, CreateInstanceRequest& r) {
  r = CreateInstanceRequest{};
  if (auto it = j.find("name"); it != j.end() && it->is_string()) r.name = it->get<std::string>();
  if (auto it = j.find("engine"); it != j.end() && it->is_string())
    r.engine = it->get<std::string>();
  if (auto it = j.find("version"); it != j.end() && it->is_string()) {
    r.version = it->get<std::string>();
  }
  if (auto it = j.find("port"); it != j.end() && it->is_number()) r.port = it->get<int64_t>();
}

Manager::Manager(std::unique_ptr<store::Store> store, Options options)
    : ctx_(std::move(options.ctx)),
      store_(std::move(store)),
      engines_(options.engines ? std::move(*options.engines) : DefaultRegistry()),
      clock_(options.clock ? std::move(options.clock) : SystemClock()),
      fetch_manifest_(options.fetch_manifest ? std::move(options.fetch_manifest)
                                             : [] { return manifest::Fetch(); }),
      download_(
          options.download
              ? std::move(options.download)
              : [](const std::string& url, const std::string& sha, const std::string& dest,
                   downloader::ProgressFunc p) { return downloader::Download(url, sha, dest, p); }),
      opener_(options.opener ? std::move(options.opener) : desktop::SystemOpener()),
      terminal_(options.terminal ? std::move(options.terminal) : desktop::SystemTerminal()),
      autostart_(options.autostart
                     ? std::move(options.autostart)
                     : std::shared_ptr<autostart::Autostart>(autostart::ForThisPlatform())) {}

Manager::~Manager() { tasks_.Wait(); }

Result<std::unique_ptr<Manager>> New(std::shared_ptr<ShellContext> ctx) {
  Options options;
  options.ctx = std::move(ctx);
  return New(std::move(options));
}

Result<std::unique_ptr<Manager>> New(Options options) {
  if (Status s = paths::EnsureDirectories(); !s) {
    return Fail(Wrap("ensure directories: ", s.error()));
  }
  auto opened = store::Open(paths::AppDataRoot());
  if (!opened) return Fail(Wrap("open store: ", opened.error()));

  std::unique_ptr<Manager> m(new Manager(std::move(*opened), std::move(options)));
  m->SetManifest(std::make_shared<const manifest::Manifest>(manifest::Default()));

  // The remote manifest replaces the embedded one only when it lists engines;
  // anything else (unreachable, empty, unparsable) keeps the embedded copy.
  Manager* self = m.get();
  m->tasks_.Spawn([self] {
    Result<manifest::Manifest> fetched = self->fetch_manifest_();
    if (fetched && !fetched->engines.empty()) {
      self->SetManifest(std::make_shared<const manifest::Manifest>(std::move(*fetched)));
    }
  });

  m->ReconcileOnStartup();
  return m;
}

void Manager::SetContext(std::shared_ptr<ShellContext> ctx) { ctx_.store(std::move(ctx)); }

std::shared_ptr<const manifest::Manifest> Manager::CurrentManifest() const {
  return manifest_.load();
}

void Manager::SetManifest(std::shared_ptr<const manifest::Manifest> m) {
  manifest_.store(std::move(m));
}

void Manager::WaitForBackgroundTasks() { tasks_.Wait(); }

Result<std::vector<domain::Instance>> Manager::ListInstances() { return store_->ListInstances(); }

Result<domain::Instance> Manager::GetInstance(const std::string& id) {
  return store_->GetInstance(id);
}

Status Manager::Close() { return store_->Close(); }

std::shared_ptr<EngineRunner> Manager::Runner(const domain::EngineType& engine) const {
  auto it = engines_.find(engine);
  if (it == engines_.end()) return nullptr;
  return it->second;
}

void Manager::Emit(std::string_view name, nlohmann::ordered_json args) {
  std::shared_ptr<ShellContext> ctx = ctx_.load();
  if (!ctx) return;  // no shell yet: dropped, not queued
  try {
    ctx->EmitEvent(name, std::move(args));
  } catch (const std::exception& e) {
    fmt::print(stderr, "WARN: event emit panic on {}: {}\n", name, e.what());
  } catch (...) {
    fmt::print(stderr, "WARN: event emit panic on {}: {}\n", name, "unknown failure");
  }
}

void Manager::EmitStatus(const std::string& id, std::string_view status) {
  Emit("instance:status", nlohmann::ordered_json::array({id, status}));
}

void Manager::SetStatus(const std::string& id, std::string_view status, int64_t pid) {
  (void)store_->UpdateStatus(id, std::string(status), pid);
  EmitStatus(id, status);
}

void Manager::FailInterruptedSetup(const domain::Instance& inst, const Error* cause) {
  (void)store_->UpdateStatus(inst.id, "error", 0);
  EmitStatus(inst.id, "error");
  std::string message = cause ? fmt::format("Startup initialization failed: {}", cause->Text())
                              : "Database initialization was interrupted or failed on startup";
  Emit("instance:error", nlohmann::ordered_json::array({inst.id, message}));
}

void Manager::ReconcileOnStartup() {
  auto listed = store_->ListInstances();
  if (!listed) return;
  for (const domain::Instance& inst : *listed) {
    std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
    const std::string& st = inst.status;
    if (st == "running" || st == "starting" || st == "stopping") {
      if (!runner || !runner->IsRunning(inst)) {
        (void)store_->UpdateStatus(inst.id, "stopped", 0);
      } else if (st != "running") {
        (void)store_->UpdateStatus(inst.id, "running", inst.pid);
      }
    } else if (st == "stopped") {
      // Something answering on the port is not proof that it is ours: another
      // program may have taken the port while we were not running. Adopting it
      // would let stop and quit shut down a stranger's server.
      if (runner && runner->IsRunning(inst) && AdoptableServer(inst)) {
        (void)store_->UpdateStatus(inst.id, "running", inst.pid);
      }
    } else if (st == "downloading") {
      if (!runner || !runner->EngineBinPath(inst.version)) {
        FailInterruptedSetup(inst, nullptr);
      } else if (Status s = runner->Initialize(inst); !s) {
        FailInterruptedSetup(inst, &s.error());
      } else {
        (void)store_->UpdateStatus(inst.id, "stopped", 0);
      }
    }
    // "error" and unknown statuses stay as they are.
  }
}

bool Manager::AdoptableServer(const domain::Instance& inst) {
  std::optional<int64_t> pid = PidFromPidFile(inst);
  return pid && engines::IsEngineProcess(*pid);
}

}  // namespace velmora::manager
