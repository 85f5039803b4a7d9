#pragma once

// The application object: the front end's whole backend API, the hooks the
// shell calls, and the quit flow. One exists per process. It owns the
// instance manager, created lazily under `mu_` so that at most one exists.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.h"
#include "app/tray.h"
#include "app/update_service.h"
#include "base/error.h"
#include "domain/domain.h"
#include "manager/clock.h"
#include "manager/manager.h"
#include "manager/task_group.h"

namespace velmora::app {

// What tests replace; the program passes nothing.
struct AppOptions {
  // Creates the instance manager; null: manager::New.
  std::function<Result<std::unique_ptr<manager::Manager>>(std::shared_ptr<ShellContext>)>
      new_manager;
  // The status-bar item; null: none (every tray call is a no-op).
  std::shared_ptr<Tray> tray;
  // Sleeps of the watchdog and the delayed exits; null: the real clock.
  std::shared_ptr<manager::Clock> clock;
  // Ends the process; null: flush the standard streams and _exit.
  std::function<void(int)> exit;
  // Writes one diagnostic line (with its newline); null: standard error.
  std::function<void(std::string_view)> diag;
  // Self-update; null: the real updater.
  std::shared_ptr<UpdateService> updater;
  // Icon bytes handed to the tray; empty: the text "Velmora".
  const unsigned char* icon = nullptr;
  std::size_t icon_length = 0;
};

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> NewApp(AppOptions options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Joins the background tasks (tests only: the program ends by exiting).
  ~App();

  // Shell hooks.
  void startup(Shell& shell);
  bool BeforeClose(Shell& shell);
  void shutdown(Shell& shell);
  void SecondLaunch();

  // The manager, created on demand: "manager not initialized: %w".
  Result<manager::Manager*> getMgr();

  // Instances (bound).
  Result<std::vector<domain::Instance>> ListInstances();
  Result<domain::Instance> GetInstance(const std::string& id);
  Result<domain::Instance> CreateInstance(const manager::CreateInstanceRequest& req);
  Status StartInstance(const std::string& id);
  Status StopInstance(const std::string& id);
  Status StartAll();
  Status StopAll();
  Status UpdateInstance(const std::string& id, const std::string& name, int64_t port);
  Status DeleteInstance(const std::string& id);
  Result<domain::ConnectionDetails> ConnectionDetails(const std::string& id);
  Status DownloadEngine(const std::string& engine, const std::string& version);
  Result<std::vector<std::string>> AvailableVersions(const std::string& engine);
  std::string SuggestName(const std::string& engine, const std::string& version);
  int64_t SuggestPort(const std::string& engine);
  bool CheckPort(int64_t port);
  bool CheckPortForInstance(int64_t port, const std::string& id);
  Result<std::string> GetLogs(const std::string& id, int64_t lines);
  Status OpenDataDir(const std::string& id);
  Status OpenTerminal(const std::string& id);
  std::string GetAppVersion();
  Status OpenURL(const std::string& url);

  // Settings (bound).
  bool GetLaunchOnLogin();
  Status SetLaunchOnLogin(bool on);
  bool GetOpenInMenuBar();
  Status SetOpenInMenuBar(bool on);

  // Self-update (bound).
  Result<updater::ReleaseInfoPtr> CheckForUpdates();
  Status DownloadUpdate();
  UpdateService::Progress GetUpdateProgress();
  Status InstallUpdate();

  // Quit flow (bound).
  void Quit();
  void ConfirmAndQuit();
  void MarkQuitting();
  bool IsQuitting() const;
  void NotifyMinimizedToTray();

  // True when the quit may go ahead (nothing running, or the user confirmed).
  bool promptQuitIfInstancesRunning(Shell& shell);

  // The status-bar item.
  void setupTray();
  void setTrayVisible(bool on);
  void quitTray();
  bool showTrayNotification(const std::string& title, const std::string& body);
  void wakeRunloop();
  bool trayHostRegistered();

  // The shell context once the startup hook has run, else null.
  Shell* ShellCtx() const { return ctx_.load(); }

  // Runs fn on a background task owned by the application object.
  void RunInBackground(std::function<void()> fn);

 private:
  explicit App(AppOptions options);
  void Diag(std::string_view line);
  // The shutdown body, at most once per process.
  void RunShutdown();
  // When the quit began: the first Quit, or else the shutdown itself.
  std::chrono::steady_clock::time_point QuitBegan();
  manager::Manager* ExistingManager();

  std::atomic<Shell*> ctx_{nullptr};
  std::shared_ptr<ShellContext> ctx_ref_;  // non-owning handle passed to the manager
  std::unique_ptr<manager::Manager> mgr_;
  std::mutex mu_;
  std::atomic<bool> is_quitting_{false};
  std::atomic<bool> is_confirming_{false};
  std::once_flag quit_once_;
  std::once_flag shutdown_once_;
  std::mutex quit_began_mu_;
  std::optional<std::chrono::steady_clock::time_point> quit_began_;  // guarded by quit_began_mu_

  AppOptions options_;
  manager::TaskGroup tasks_;  // last: joined first
};

// The process-wide application pointer, read by the status-bar actions.
std::shared_ptr<App> getGlobalApp();
void setGlobalApp(std::shared_ptr<App> app);

// True for an answer that confirms a quit: after trimming and lower-casing,
// it begins with "quit" or is "yes" or "ok".
bool isDialogConfirmed(std::string_view answer);

}  // namespace velmora::app
