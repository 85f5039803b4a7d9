// A test program around the real status-bar item: the menu's actions and the
// application's quit are stand-ins that report on standard output, the log
// lines go to standard error as well as syslog, and commands read from
// standard input call the tray from a background thread, as the application
// does. Nothing here is part of the shipped program.
//
// Usage: shell_tray_driver [--no-icon]
// Lines on standard output:
//   READY                      the item was asked for (Init, then SetVisible(1))
//   ACTION <name>              show, startAll, stopAll, quit, confirmAndQuit
//   ASK                        the quit would ask first (instances "running")
//   SHELL <operation>          the stand-in shell was called (QuitApp, ...)
//   NOTIFY <result>            what ShowNotification returned
//   OK <command>, PONG         a command was carried out; the main loop answered
//   SHUTDOWN                   the main loop has ended and the item was removed
// Commands on standard input:
//   init, visible N, cleanup, notify, notify-no-title, notify-no-body,
//   running 0|1, mark, wake, ping

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/shell.h"
#include "app/tray_actions.h"
#include "shell/tray_icon.h"
#include "shell/tray_linux.h"

namespace {

std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

GMainLoop* loop = nullptr;
std::shared_ptr<velmora::shell::LinuxTray> tray;
bool with_icon = true;
std::atomic<bool> quitting{false};
std::atomic<bool> running{false};

// The shell as far as the terminate request needs it: a quit ends the loop,
// as the real shell does once the before-close hook lets the quit through.
class StandInShell final : public velmora::app::Shell {
 public:
  void EmitEvent(std::string_view, nlohmann::ordered_json) override {}
  velmora::Result<std::string> AskQuestion(const velmora::app::Question&) override {
    return velmora::Fail(velmora::Error("no questions here"));
  }
  void ShowWindow() override { Say("SHELL ShowWindow"); }
  void HideWindow() override { Say("SHELL HideWindow"); }
  void RestoreWindow() override { Say("SHELL RestoreWindow"); }
  void MinimizeWindow() override { Say("SHELL MinimizeWindow"); }
  void RevealApp() override { Say("SHELL RevealApp"); }
  void QuitApp() override {
    Say("SHELL QuitApp");
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          g_main_loop_quit(loop);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  velmora::Status OpenInBrowser(std::string_view) override { return velmora::Ok(); }
};
StandInShell the_shell;

void Init() {
  if (with_icon) {
    tray->Init(velmora::shell::TrayIconBytes(), velmora::shell::TrayIconLength());
  } else {
    tray->Init(nullptr, 0);
  }
}

void Command(const std::string& line) {
  if (line == "init") {
    Init();
  } else if (line.starts_with("visible ")) {
    tray->SetVisible(std::stoi(line.substr(8)));
  } else if (line == "cleanup") {
    tray->Cleanup();
  } else if (line == "notify") {
    int r = tray->ShowNotification(
        "Velmora",
        "Velmora is still running in the background. You can reopen it from the menu bar.");
    Say("NOTIFY " + std::to_string(r));
  } else if (line == "notify-no-title") {
    Say("NOTIFY " + std::to_string(tray->ShowNotification(nullptr, "body")));
  } else if (line == "notify-no-body") {
    Say("NOTIFY " + std::to_string(tray->ShowNotification("title", nullptr)));
  } else if (line.starts_with("running ")) {
    running = line.substr(8) == "1";
  } else if (line == "mark") {
    velmora::app::markVelmoraQuitting();
  } else if (line == "wake") {
    tray->WakeRunloop();
  } else if (line == "ping") {
    g_idle_add(
        [](gpointer) -> gboolean {
          Say("PONG");
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  } else {
    Say("UNKNOWN " + line);
    return;
  }
  Say("OK " + line);
}

gboolean Start(gpointer) {
  // As the application's startup hook: on a background task while the loop runs.
  std::thread([] {
    Init();
    tray->SetVisible(1);
    Say("READY");
    std::string line;
    while (std::getline(std::cin, line)) Command(line);
  }).detach();
  return G_SOURCE_REMOVE;
}

gboolean Terminate(gpointer) {
  std::thread([] { velmora::shell::HandleTerminateRequest(the_shell); }).detach();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The application's side of the menu, standing in for the application object.
namespace velmora::app {

void showVelmoraWindow() { Say("ACTION show"); }
void startAllVelmoraInstances() { Say("ACTION startAll"); }
void stopAllVelmoraInstances() { Say("ACTION stopAll"); }
void quitVelmora() {
  Say("ACTION quit");
  quitting = true;
  the_shell.QuitApp();
  tray->WakeRunloop();
}
void confirmAndQuitVelmora() {
  std::thread([] {
    Say("ACTION confirmAndQuit");
    if (quitting) return;
    if (running) {
      Say("ASK");  // a cancelled question: nothing more happens
      return;
    }
    quitVelmora();
  }).detach();
}
void markVelmoraQuitting() { quitting = true; }
int isVelmoraQuitting() { return quitting ? 1 : 0; }

}  // namespace velmora::app

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-icon") with_icon = false;
  }
  // The tray's log lines show on standard error too, where the test reads them.
  openlog("shell_tray_driver", LOG_PERROR, LOG_USER);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("no display\n", stderr);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmora");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show(window);

  tray = std::make_shared<velmora::shell::LinuxTray>();
  loop = g_main_loop_new(nullptr, FALSE);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, Terminate, nullptr);
  g_idle_add(Start, nullptr);
  g_main_loop_run(loop);

  // As the shutdown hook: after the loop, on the thread that ran it.
  tray->Cleanup();
  Say("SHUTDOWN");
  // Not fflush(nullptr): the reader thread holds standard input's lock.
  _exit(0);
}
