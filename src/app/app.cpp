/*
 * Application object behind the shell: it owns a lazily made manager, publishes one process-wide
 * App pointer, and forwards instance, settings and update calls. NewApp tries to make the manager
 * with no shell context; startup then attaches the shell or makes the manager there, and getMgr
 * retries on each call while none exists. Manager-backed methods return getMgr's error unchanged,
 * except the few that fall back to a default. Work put on tasks_ runs off the caller's thread and
 * is awaited by the destructor.
 */
#include "app/app.h"

#include <unistd.h>

#include <cstdio>
#include <shared_mutex>

#include "base/diag.h"
#include "ports/find.h"
#include "ports/ports.h"
#include "version/version.h"

namespace velmora::app {
namespace {

// Readers take a shared lock and get a shared_ptr copy, so a later setGlobalApp cannot free the
// App they hold.
std::shared_mutex g_app_mu;
std::shared_ptr<App> g_app;

void DefaultExit(int code) {
  // Background tasks end the process: no destructors, no atexit handlers
  // racing with the threads still running.
  std::fflush(stdout);
  // Both streams are flushed here because _exit, unlike exit, discards whatever stdio still
  // buffers.
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

std::shared_ptr<App> getGlobalApp() {
  std::shared_lock lock(g_app_mu);
  return g_app;
}

void setGlobalApp(std::shared_ptr<App> app) {
  std::unique_lock lock(g_app_mu);
  g_app = std::move(app);
}

App::App(AppOptions options) : options_(std::move(options)) {
  if (!options_.new_manager) {
    options_.new_manager = [](std::shared_ptr<ShellContext> ctx) { return manager::New(ctx); };
  }
  if (!options_.clock) options_.clock = manager::SystemClock();
  if (!options_.exit) options_.exit = DefaultExit;
  if (!options_.diag) options_.diag = WriteDiagnostic;
  if (!options_.updater) options_.updater = RealUpdateService();
}

// Background tasks capture this, so they must finish before the members they use are destroyed.
App::~App() { tasks_.Wait(); }

// Held in a shared_ptr from the start so startup can call shared_from_this; a failed creation is
// only logged, since getMgr and startup try again.
std::shared_ptr<App> App::NewApp(AppOptions options) {
  std::shared_ptr<App> app(new App(std::move(options)));
  // A plain context: this manager sends no events until the startup hook
  // attaches the shell.
  auto created = app->options_.new_manager(nullptr);
  if (!created) {
    app->Diag(fmt::format("INFO: lazy-initializing manager: {}\n", created.error().Text()));
  } else {
    app->mgr_ = std::move(*created);
  }
  setGlobalApp(app);
  return app;
}

void App::Diag(std::string_view line) { options_.diag(line); }

void App::RunInBackground(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

void App::startup(Shell& shell) {
  // The shell outlives the application's use of it; the manager gets a
  // non-owning handle.
  ctx_.store(&shell);
  setGlobalApp(shared_from_this());
  bool menu_bar = true;
  {
    std::lock_guard lock(mu_);
    // The empty owner makes this an aliasing pointer that owns nothing: it points at the shell but
    // never deletes it, whatever the manager does with its copies.
    ctx_ref_ = std::shared_ptr<ShellContext>(std::shared_ptr<void>(), &shell);
    if (mgr_) {
      mgr_->SetContext(ctx_ref_);
    } else {
      // With no manager from NewApp it is made here with the shell context; on failure startup
      // returns before the tray is set up.
      auto created = options_.new_manager(ctx_ref_);
      if (!created) {
        Diag(fmt::format("FATAL: failed to initialize Velmora manager: {}\n",
                         created.error().Text()));
        return;
      }
      mgr_ = std::move(*created);
    }
    menu_bar = mgr_->GetOpenInMenuBar();
  }
  setupTray();
  setTrayVisible(menu_bar);
}

// Creation happens under mu_, so racing callers make at most one manager; before startup ctx_ref_
// is empty and the manager gets no shell.
Result<manager::Manager*> App::getMgr() {
  std::lock_guard lock(mu_);
  if (mgr_) return mgr_.get();
  auto created = options_.new_manager(ctx_ref_);
  if (!created) return Fail(Wrap("manager not initialized: ", created.error()));
  mgr_ = std::move(*created);
  return mgr_.get();
}

// Never creates a manager, so InstallUpdate stops databases only when a manager already exists.
manager::Manager* App::ExistingManager() {
  std::lock_guard lock(mu_);
  return mgr_.get();
}

void App::SecondLaunch() {
  Shell* shell = ShellCtx();
  if (shell == nullptr) return;
  shell->RevealApp();
  shell->ShowWindow();
  shell->RestoreWindow();
}

// ---- instances ----

Result<std::vector<domain::Instance>> App::ListInstances() {
  // Each forwarder below obtains the manager the same way, possibly creating it, and passes a
  // creation failure back as its own error.
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->ListInstances();
}

Result<domain::Instance> App::GetInstance(const std::string& id) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->GetInstance(id);
}

Result<domain::Instance> App::CreateInstance(const manager::CreateInstanceRequest& req) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->CreateInstance(req);
}

Status App::StartInstance(const std::string& id) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->StartInstance(id);
}

Status App::StopInstance(const std::string& id) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->StopInstance(id);
}

Status App::StartAll() {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->StartAll();
}

Status App::StopAll() {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->StopAll();
}

Status App::UpdateInstance(const std::string& id, const std::string& name, int64_t port) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->UpdateInstance(id, name, port);
}

Status App::DeleteInstance(const std::string& id) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->DeleteInstance(id);
}

Result<domain::ConnectionDetails> App::ConnectionDetails(const std::string& id) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->ConnectionDetails(id);
}

Status App::DownloadEngine(const std::string& engine, const std::string& version) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->DownloadEngine(engine, version);
}

Result<std::vector<std::string>> App::AvailableVersions(const std::string& engine) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->AvailableVersions(engine);
}

std::string App::SuggestName(const std::string& engine, const std::string& version) {
  auto m = getMgr();
  if (!m) return "";
  return (*m)->SuggestName(engine, version);
}

int64_t App::SuggestPort(const std::string& engine) {
  auto m = getMgr();
  if (m) return (*m)->SuggestPort(engine);
  // Without a manager the search starts from the engine's default port, or from 5000 for an engine
  // missing from DefaultPorts.
  auto it = ports::DefaultPorts.find(engine);
  return ports::FindNextAvailable(it != ports::DefaultPorts.end() ? it->second : 5000);
}

bool App::CheckPort(int64_t port) {
  auto m = getMgr();
  if (m) return (*m)->CheckPort(port, "");
  // Without a manager a port counts as usable when it lies in 0..65535 and is free at this moment.
  return port >= 0 && port <= 65535 && ports::IsAvailable(static_cast<int>(port));
}

bool App::CheckPortForInstance(int64_t port, const std::string& id) {
  auto m = getMgr();
  if (m) return (*m)->CheckPort(port, id);
  return port >= 0 && port <= 65535 && ports::IsAvailable(static_cast<int>(port));
}

Result<std::string> App::GetLogs(const std::string& id, int64_t lines) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->GetLogs(id, lines);
}

Status App::OpenDataDir(const std::string& id) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->OpenDataDir(id);
}

Status App::OpenTerminal(const std::string& id) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->OpenTerminal(id);
}

std::string App::GetAppVersion() { return version::Version(); }

Status App::OpenURL(const std::string& url) {
  Shell* shell = ShellCtx();
  // With no shell or an empty URL nothing opens and the call still reports success.
  if (shell == nullptr || url.empty()) return Ok();
  return shell->OpenInBrowser(url);
}

// ---- settings ----

bool App::GetLaunchOnLogin() {
  auto m = getMgr();
  // Without a manager launch-on-login reads as off, while the menu bar setting below reads as on,
  // the same default startup uses.
  return m ? (*m)->GetLaunchOnLogin() : false;
}

Status App::SetLaunchOnLogin(bool on) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  return (*m)->SetLaunchOnLogin(on);
}

bool App::GetOpenInMenuBar() {
  auto m = getMgr();
  return m ? (*m)->GetOpenInMenuBar() : true;
}

Status App::SetOpenInMenuBar(bool on) {
  auto m = getMgr();
  if (!m) return Fail(m.error());
  // The tray changes before the setting is saved, so it follows the request even if saving fails.
  setTrayVisible(on);
  return (*m)->SetOpenInMenuBar(on);
}

// ---- self-update ----

Result<updater::ReleaseInfoPtr> App::CheckForUpdates() {
  auto info = options_.updater->CheckForUpdates(version::Version());
  if (!info) return Fail(info.error());
  // info may hold a null pointer; when it names an update already downloaded, an event tells the
  // shell it is ready.
  if (*info && (*info)->has_update) {
    auto ready = options_.updater->CheckDownloadedPackage(*info);
    if (Shell* shell = ShellCtx(); ready && shell != nullptr) {
      shell->EmitEvent("update:progress", nlohmann::json::array({*ready}));
    }
  }
  return *info;
}

Status App::DownloadUpdate() {
  // Returns at once; progress reaches the shell only as update:progress events, and the download's
  // outcome is not reported through this Status.
  RunInBackground([this] {
    options_.updater->DownloadUpdate(version::Version(), [this](const UpdateService::Progress& p) {
      if (Shell* shell = ShellCtx(); shell != nullptr) {
        shell->EmitEvent("update:progress", nlohmann::json::array({p}));
      }
    });
  });
  return Ok();
}

UpdateService::Progress App::GetUpdateProgress() {
  auto current = options_.updater->GetCurrentProgress();
  // While no download is running, a package already downloaded for the cached release is reported
  // instead of the idle state.
  if (current.phase == "idle") {
    auto cached = options_.updater->GetCachedReleaseInfo();
    if (cached && cached->has_update) {
      if (auto ready = options_.updater->CheckDownloadedPackage(cached)) return *ready;
    }
  }
  return current;
}

Status App::InstallUpdate() {
  // Nothing is stopped unless there is a verified package to install: a
  // failed check leaves the databases running and the application usable.
  if (auto ready = options_.updater->FindReadyPackage(); !ready) return Fail(ready.error());
  // From here every instance of an existing manager is stopped, results discarded, then the
  // options clock pauses before applying.
  MarkQuitting();
  if (manager::Manager* m = ExistingManager(); m != nullptr) (void)m->StopAllWithResults();
  options_.clock->Sleep(std::chrono::milliseconds(300));
  // A failed apply returns its error with the databases already stopped.
  if (auto applied = options_.updater->ApplyUpdate(); !applied) return Fail(applied.error());
  // Quit runs on a background task after a pause so this call can return Ok to its caller first.
  RunInBackground([this] {
    options_.clock->Sleep(std::chrono::milliseconds(200));
    Quit();
  });
  return Ok();
}

}  // namespace velmora::app
