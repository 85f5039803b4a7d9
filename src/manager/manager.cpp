#include "manager/manager.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/diag.h"
#include "bridge/convert.h"
#include "downloader/downloader.h"
#include "engines/ownership.h"
#include "manager/pid_file.h"
#include "paths/paths.h"

namespace velmora::manager {

void to_json(nlohmann::ordered_json& j, const CreateInstanceRequest& r) {
  j = nlohmann::ordered_json{
      {"name", r.name}, {"engine", r.engine}, {"version", r.version}, {"port", r.port}};
}

namespace {

// A text field takes a string, or null for "not given"; a number, boolean,
// array or object there is refused rather than read as empty.
void ReadTextField(const nlohmann::ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) {
    throw nlohmann::ordered_json::type_error::create(302, fmt::format("{}: expected text", key),
                                                     &j);
  }
  out = it->get<std::string>();
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, CreateInstanceRequest& r) {
  r = CreateInstanceRequest{};
  ReadTextField(j, "name", r.name);
  ReadTextField(j, "engine", r.engine);
  ReadTextField(j, "version", r.version);
  // A port that is not a whole number in range is refused rather than
  // truncated, wrapped or read as "choose one for me".
  if (auto it = j.find("port"); it != j.end()) {
    Result<int64_t> port = bridge::FromJsonArg<int64_t>(*it);
    if (!port) {
      throw nlohmann::ordered_json::type_error::create(302, "port: " + port.error().Text(), &j);
    }
    r.port = *port;
  }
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
                     : std::shared_ptr<autostart::Autostart>(autostart::ForThisPlatform())),
      effective_uid_(options.effective_uid ? std::move(options.effective_uid)
                                           : [] { return static_cast<unsigned>(::geteuid()); }),
      watch_(
          {.ended =
               [this](const std::string& id, std::uint64_t token, int64_t pid,
                      std::optional<engines::ExitStatus> how) { ServerEnded(id, token, pid, how); },
           .ready = [this](const std::string& id, std::uint64_t token,
                           int64_t pid) { ServerReady(id, token, pid); }}),
      stall_limit_(options.stall_limit) {}

Manager::~Manager() {
  {
    std::lock_guard lock(pending_mu_);
    closing_ = true;
  }
  pending_cv_.notify_all();
  tasks_.Wait();
  watch_.Close();
}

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

  // The repair runs in the background so the window can come up meanwhile.
  // Readers without a shell context wait for it (they would miss its
  // events); those with one follow its status events; every call that
  // changes instances, creation included, waits for it.
  m->repair_done_ = false;
  m->tasks_.Spawn([self] {
    struct Done {
      Manager* m;
      ~Done() {
        {
          std::lock_guard lock(m->repair_mu_);
          m->repair_done_ = true;
        }
        m->repair_cv_.notify_all();
      }
    } done{self};
    self->ReconcileOnStartup();
  });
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

void Manager::WaitForRepair() {
  std::unique_lock lock(repair_mu_);
  repair_cv_.wait(lock, [&] { return repair_done_; });
}

Result<std::vector<domain::Instance>> Manager::ListInstances() {
  if (!ctx_.load()) WaitForRepair();
  auto listed = store_->ListInstances();
  if (listed) {
    for (domain::Instance& inst : *listed) ApplyPendingStatus(inst);
  }
  return listed;
}

Result<domain::Instance> Manager::GetInstance(const std::string& id) {
  if (!ctx_.load()) WaitForRepair();
  auto got = store_->GetInstance(id);
  if (got) ApplyPendingStatus(*got);
  return got;
}

Status Manager::Close() {
  WaitForRepair();
  {
    std::lock_guard lock(pending_mu_);
    closing_ = true;
  }
  pending_cv_.notify_all();
  watch_.Close();
  return store_->Close();
}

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
    WriteDiagnostic(fmt::format("WARN: event emit panic on {}: {}\n", name, e.what()));
  } catch (...) {
    WriteDiagnostic(fmt::format("WARN: event emit panic on {}: {}\n", name, "unknown failure"));
  }
}

void Manager::EmitStatus(const std::string& id, std::string_view status) {
  Emit("instance:status", nlohmann::ordered_json::array({id, status}));
}

Status Manager::SaveStatus(const std::string& id, std::string_view status, int64_t pid) {
  return WriteStatus(id, status, pid, true);
}

Status Manager::WriteStatus(const std::string& id, std::string_view status, int64_t pid,
                            bool keep_if_refused) {
  // One write at a time, together with what is kept of it: a retry never
  // writes a status older than the last one decided for the row.
  std::lock_guard writing(status_mu_);
  if (Status saved = store_->UpdateStatus(id, std::string(status), pid); !saved) {
    if (keep_if_refused) KeepPendingStatus(id, status, pid);
    return Fail(Wrapf(saved.error(), "save status \"{}\": {}", status, saved.error().Text()));
  }
  ForgetPendingStatus(id);
  return Ok();
}

void Manager::KeepPendingStatus(const std::string& id, std::string_view status, int64_t pid) {
  std::lock_guard lock(pending_mu_);
  if (closing_) return;
  pending_[id] = {std::string(status), pid};
  if (pending_retrying_) return;
  pending_retrying_ = true;
  tasks_.Spawn([this] { RetryPendingStatuses(); });
}

void Manager::ForgetPendingStatus(const std::string& id) {
  std::lock_guard lock(pending_mu_);
  pending_.erase(id);
}

void Manager::ApplyPendingStatus(domain::Instance& inst) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(inst.id);
  if (it == pending_.end()) return;
  inst.status = it->second.status;
  inst.pid = it->second.pid;
}

void Manager::RetryPendingStatuses() {
  // How often the store is asked again: the row is true at once for readers
  // (ApplyPendingStatus), so this only needs to catch the store soon after
  // it can be written again.
  constexpr auto kRetryEvery = std::chrono::seconds(1);
  std::unique_lock lock(pending_mu_);
  while (!closing_ && !pending_.empty()) {
    if (pending_cv_.wait_for(lock, kRetryEvery, [&] { return closing_; })) break;
    std::vector<std::string> ids;
    for (const auto& [id, _] : pending_) ids.push_back(id);
    lock.unlock();
    for (const std::string& id : ids) {
      // What is kept is read again with the write held, so that it is the
      // latest status decided for the row, never one a later write has
      // replaced; a row whose operation went on without it (a start whose
      // first write was refused) keeps nothing here. No instance lock: a
      // row being stopped for minutes does not hold up the others' writes.
      // Announced with the write held, so that no later status of the row
      // is announced before it.
      std::lock_guard writing(status_mu_);
      std::optional<PendingStatus> wanted;
      {
        std::lock_guard hold(pending_mu_);
        if (auto it = pending_.find(id); it != pending_.end()) wanted = it->second;
      }
      if (!wanted) continue;
      Status saved = store_->UpdateStatus(id, wanted->status, wanted->pid);
      if (!saved && saved.error().Text() != store::kErrNoRows) continue;
      {
        std::lock_guard hold(pending_mu_);
        pending_.erase(id);
      }
      if (saved) EmitStatus(id, wanted->status);
    }
    lock.lock();
  }
  pending_retrying_ = false;
}

Status Manager::SetStatus(const std::string& id, std::string_view status, int64_t pid) {
  if (Status saved = SaveStatus(id, status, pid); !saved) return saved;
  EmitStatus(id, status);
  return Ok();
}

Status Manager::SetStatusOrNothing(const std::string& id, std::string_view status, int64_t pid) {
  if (Status saved = WriteStatus(id, status, pid, false); !saved) return saved;
  EmitStatus(id, status);
  return Ok();
}

void Manager::FailInterruptedSetup(const domain::Instance& inst, const Error* cause) {
  (void)SaveStatus(inst.id, "error", 0);
  EmitStatus(inst.id, "error");
  std::string message = cause ? fmt::format("Startup initialization failed: {}", cause->Text())
                              : "Database initialization was interrupted or failed on startup";
  Emit("instance:error", nlohmann::ordered_json::array({inst.id, message}));
}

void Manager::ReconcileOnStartup() {
  auto listed = store_->ListInstances();
  if (!listed) return;
  for (const domain::Instance& inst : *listed) RepairOne(inst);
}

void Manager::RepairOne(const domain::Instance& listed) {
  // Store failures here are left for the row's next operation to report.
  auto guard = op_locks_.Lock(listed.id);
  auto got = store_->GetInstance(listed.id);
  if (!got) return;
  const domain::Instance& inst = *got;
  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  const std::string& st = inst.status;
  if (st == "running" || st == "starting" || st == "stopping" || st == "stopped") {
    // The cheap test comes first: without a live server of ours (pid file,
    // Redis's own word, stored pid) there is nothing to probe. Something
    // answering on the port is no proof: another program may have taken it
    // while we were away, and adopting it would let stop and quit shut down
    // a stranger's server.
    std::optional<int64_t> ours = runner ? OurServer(inst) : std::nullopt;
    if (!ours) {
      if (st != "stopped") (void)SetStatus(inst.id, "stopped", 0);
      return;
    }
    const engines::Readiness answer = runner->Probe(inst);
    if (answer == engines::Readiness::kReady) {
      if (st != "running" || inst.pid != *ours) (void)SetStatus(inst.id, "running", *ours);
      WatchServer(inst, *ours, nullptr, false);
    } else if (st == "stopping") {
      // A stop was under way when the app went, and its server, no longer
      // answering, is on its way out, perhaps still saving its data: it is
      // asked again and followed as a stop follows its server, in the
      // background so that the repair goes on meanwhile. The row reads
      // "stopped" once it has gone; one that does no work is ended by force.
      (void)engines::SignalEngineServerAlone(*ours, runner->ShutdownSignal());
      if (inst.pid != *ours) (void)SaveStatus(inst.id, "stopping", *ours);
      WatchServer(inst, *ours, nullptr, false);
      tasks_.Spawn([this, id = inst.id, pid = *ours] { FollowLeftStopping(id, pid); });
    } else if (st != "stopped") {
      // Ours and alive, but not answering: a server still loading its data
      // stays "starting"; any other is left for stop and stop-all to end.
      // Either is followed, and its row turns "running" should it answer.
      const bool loading = answer == engines::Readiness::kLoading;
      const std::string_view now = loading ? "starting" : "error";
      if (st != now || inst.pid != *ours) (void)SetStatus(inst.id, now, *ours);
      WatchServer(inst, *ours, nullptr, true);
    }
  } else if (st == "downloading") {
    if (!runner || !runner->EngineBinPath(inst.version)) {
      FailInterruptedSetup(inst, nullptr);
    } else if (Status s = runner->Initialize(inst); !s) {
      FailInterruptedSetup(inst, &s.error());
    } else {
      (void)SetStatus(inst.id, "stopped", 0);
    }
  } else if (st == "error" && runner) {
    // A server of ours behind a failed row is one nobody would manage: it
    // holds the port the row's Start needs, and nothing else would end it.
    if (std::optional<int64_t> ours = OurServer(inst)) {
      Status stopped = StopServer(inst, *runner, *ours);
      if (stopped || stopped.error().Is(kEndedByForce)) (void)SetStatus(inst.id, "stopped", 0);
    }
  }
  // Other "error" rows and unknown statuses stay as they are.
}

}  // namespace velmora::manager
