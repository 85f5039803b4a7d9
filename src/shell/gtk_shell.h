#pragma once

// The desktop shell on GTK 3 and WebKitGTK 4.1: one window with a web view
// showing the embedded front end from velmora://app/, the bridge to the bound
// methods, events, the native question dialog, the single-instance lock and
// the hooks.
//
//   bridge::Registry methods;  ... fill it ...
//   app::ShellOptions options{.title = "Velmora", ..., .bound = &methods};
//   auto* shell = new shell::GtkShell(std::move(options));
//   Status run = shell->Run();  // returns after the quit and the shutdown hook
//
// The shell must outlive every thread that may still call it; the entry keeps
// it until the process exits.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/shell.h"
#include "app/shell_options.h"
#include "base/error.h"
#include "shell/opener.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmora::shell {

class GtkShell final : public app::Shell {
 public:
  explicit GtkShell(app::ShellOptions options);
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;
  ~GtkShell() override;

  // Opens the display and settles the single-instance id. True when this
  // process is the one instance; false when another holds the id: it has been
  // asked to show its window, and this process should leave without touching
  // anything. Fails when there is no display or the id cannot be set up. Run
  // does this itself when the entry has not.
  Result<bool> Claim();

  // Runs the application until it quits, then runs the shutdown hook. A second
  // process with the same single-instance id activates the first and returns
  // Ok at once. Fails when there is no display or the lock cannot be set up.
  Status Run();

  // app::ShellContext and app::Shell.
  void EmitEvent(std::string_view name, nlohmann::ordered_json args) override;
  Result<std::string> AskQuestion(const app::Question& question) override;
  void ShowWindow() override;
  void HideWindow() override;
  void RestoreWindow() override;
  void MinimizeWindow() override;
  void RevealApp() override;
  void QuitApp() override;
  Status OpenInBrowser(std::string_view url) override;

 private:
  enum class State { kNotStarted, kRunning, kEnded };
  struct Answer;

  // GLib callbacks (static trampolines live in the .cpp).
  friend struct Callbacks;

  void Activate();
  void BuildWindow();
  void RequestQuit();
  void EndMainLoop();
  void HandleScriptMessage(void* value, void* reply);
  Result<std::string> AskOnMainThread(const app::Question& question);
  void ShowQuestion(const app::Question& question, std::shared_ptr<Answer> answer);
  bool Running() const { return state_.load() == State::kRunning; }
  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

  app::ShellOptions options_;
  std::string token_;
  BrowserOpener opener_;
  std::atomic<State> state_{State::kNotStarted};
  std::optional<bool> claimed_;  // Claim's answer, once it has run
  std::thread::id main_thread_;

  // Main thread only.
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool ending_ = false;
  // True once a document of ours is committed, so its bridge exists. Events
  // sent before that have no listener to reach; the page reads the current
  // state when it loads.
  bool page_live_ = false;

  // Questions waiting for an answer; woken when one is answered or the shell ends.
  std::mutex question_mu_;
  std::condition_variable question_cv_;
};

}  // namespace velmora::shell
