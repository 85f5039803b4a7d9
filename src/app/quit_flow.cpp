// Closing the window and quitting: hide to the menu bar, or confirm when
// databases run, then stop them all, close the store and end the process.
// A watchdog ends the process anyway 25 s after the first quit.

#include <algorithm>
#include <cctype>

#include "app/app.h"

namespace velmora::app {
namespace {

constexpr auto kWatchdog = std::chrono::seconds(25);
constexpr auto kExitDelay = std::chrono::milliseconds(200);
// How long the quit waits for its servers to stop, counted from its start
// as the watchdog is: room for a frozen server's stall limit, and a clear
// margin under the watchdog for what follows the wait on a loaded machine.
constexpr auto kQuitStops = std::chrono::seconds(20);

bool CountsAsRunning(const domain::Instance& inst) {
  return inst.status == domain::kStatusRunning || inst.status == domain::kStatusStarting ||
         inst.status == domain::kStatusStopping ||
         (inst.status == domain::kStatusError && inst.pid > 0);
}

}  // namespace

bool isDialogConfirmed(std::string_view answer) {
  size_t begin = 0;
  size_t end = answer.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(answer[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(answer[end - 1]))) --end;
  std::string text(answer.substr(begin, end - begin));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.starts_with("quit") || text == "yes" || text == "ok";
}

bool App::BeforeClose(Shell& shell) {
  if (IsQuitting()) return false;
  if (GetOpenInMenuBar()) {
    // Without a host the status-bar item is never shown, and a hidden window
    // could not be found again: the window is minimised instead, and the hint
    // that points at the menu bar is not given.
    if (trayHostRegistered()) {
      NotifyMinimizedToTray();
      shell.HideWindow();
    } else {
      shell.MinimizeWindow();
    }
    return true;
  }
  if (promptQuitIfInstancesRunning(shell)) {
    Quit();
    return false;
  }
  return true;
}

void App::Quit() {
  is_quitting_.store(true);
  std::call_once(quit_once_, [this] {
    (void)QuitBegan();
    RunInBackground([this] {
      options_.clock->Sleep(kWatchdog);
      Diag("WARN: graceful shutdown exceeded 25s deadline; forcing process exit\n");
      options_.exit(1);
    });
    if (Shell* shell = ShellCtx(); shell != nullptr) {
      shell->QuitApp();
      wakeRunloop();
      return;
    }
    // No shell yet: nothing else will run the shutdown hook.
    RunShutdown();
    options_.exit(0);
  });
}

void App::ConfirmAndQuit() {
  Shell* shell = ShellCtx();
  if (shell == nullptr) {
    Quit();
    return;
  }
  if (IsQuitting()) return;
  if (promptQuitIfInstancesRunning(*shell)) Quit();
}

void App::MarkQuitting() { is_quitting_.store(true); }

bool App::IsQuitting() const { return is_quitting_.load(); }

bool App::promptQuitIfInstancesRunning(Shell& shell) {
  if (IsQuitting()) return true;
  bool expected = false;
  if (!is_confirming_.compare_exchange_strong(expected, true)) return false;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{is_confirming_};

  std::vector<domain::Instance> running;
  if (auto m = getMgr(); m) {
    if (auto list = (*m)->ListInstances(); list) {
      for (auto& inst : *list) {
        if (CountsAsRunning(inst)) running.push_back(std::move(inst));
      }
    }
  }
  if (running.empty()) return true;

  shell.ShowWindow();
  shell.RestoreWindow();
  Question q;
  q.type = QuestionType::kQuestion;
  q.title = "Quit Velmora";
  if (running.size() == 1) {
    q.message = fmt::format(
        "{} ({}) is currently running.\n\nQuitting Velmora will gracefully stop this database.",
        running[0].name, running[0].engine);
    q.buttons = {"Quit and Stop", "Cancel"};
    q.default_button = "Quit and Stop";
  } else {
    std::string list;
    for (const auto& inst : running)
      list += fmt::format("\u2022 {} ({})\n", inst.name, inst.engine);
    q.message = fmt::format(
        "You currently have {} running database instances:\n\n{}\nQuitting Velmora will "
        "gracefully stop all running instances.",
        running.size(), list);
    q.buttons = {"Quit and Stop All", "Cancel"};
    q.default_button = "Quit and Stop All";
  }
  q.cancel_button = "Cancel";
  auto answer = shell.AskQuestion(q);
  if (!answer) return false;
  return isDialogConfirmed(*answer);
}

void App::NotifyMinimizedToTray() {
  auto m = getMgr();
  if (!m) return;
  if ((*m)->HasShownTrayHint()) return;
  if (showTrayNotification(
          "Velmora",
          "Velmora is still running in the background. You can reopen it from the menu bar.")) {
    (void)(*m)->SetShownTrayHint(true);
  }
}

void App::shutdown(Shell& /*shell*/) { RunShutdown(); }

std::chrono::steady_clock::time_point App::QuitBegan() {
  std::lock_guard lock(quit_began_mu_);
  if (!quit_began_) quit_began_ = std::chrono::steady_clock::now();
  return *quit_began_;
}

void App::RunShutdown() {
  std::call_once(shutdown_once_, [this] {
    // Whatever came before the shutdown (the shell ending its loop, a call
    // holding the manager, asking the servers) counts against the quit's
    // bound, as it does against the watchdog.
    const auto give_up_at = QuitBegan() + kQuitStops;
    std::lock_guard lock(mu_);
    quitTray();
    if (mgr_) {
      // A start that comes late must not leave a server behind the quit.
      mgr_->RefuseStarts();
      // Every server hears of the quit at once, whatever else still runs (a
      // start's health wait, a long call); the stops that follow under the
      // instances' locks wait for them within the quit's own bound, and a
      // server still saving its data then is left to finish by itself.
      mgr_->AskServersToStop();
      manager::StopAllOutcome outcome = mgr_->StopAllWithResults(give_up_at);
      if (!outcome.status) {
        Diag(fmt::format("WARN: shutdown completed with errors: {}\n",
                         outcome.status.error().Text()));
      }
      for (const auto& r : outcome.results) {
        if (!r.success) {
          Diag(fmt::format("ERROR: instance {} ({}) failed to stop: {}\n", r.name, r.engine,
                           r.error));
        }
      }
      // Stops still under way write their rows while they last.
      if (!outcome.still_stopping) (void)mgr_->Close();
    }
    RunInBackground([this] {
      options_.clock->Sleep(kExitDelay);
      options_.exit(0);
    });
  });
}

}  // namespace velmora::app
