#pragma once

// The status-bar item on Linux: an AppIndicator (a StatusNotifierItem whose
// menu goes out over com.canonical.dbusmenu) with the menu "Show Velmora",
// "Start All", "Stop All", "Quit Velmora", and notifications through libnotify.
//
//   auto tray = std::make_shared<shell::LinuxTray>();
//   tray->Init(velmora_tray_icon, velmora_tray_icon_end - velmora_tray_icon);
//
// Every method may be called from any thread and returns at once: the item is
// only ever touched on the GTK main loop, and notifications are sent from a
// worker thread of their own, so a missing tray host or notification server
// never holds up the caller. Log lines go to syslog(3), prefixed "[Velmora] ".

#include <cstddef>
#include <memory>

#include "app/tray.h"

namespace velmora::app {
class Shell;
}

namespace velmora::shell {

class LinuxTray final : public app::Tray {
 public:
  LinuxTray();
  LinuxTray(const LinuxTray&) = delete;
  LinuxTray& operator=(const LinuxTray&) = delete;
  ~LinuxTray() override;

  void Init(const unsigned char* icon, std::size_t length) override;
  void SetVisible(int visible) override;
  void Cleanup() override;
  int ShowNotification(const char* title, const char* body) override;
  void WakeRunloop() override;
  // Asks the StatusNotifierWatcher on the session bus; no watcher, no answer
  // within a second, or any failure counts as no host.
  bool HostRegistered() override;

 private:
  struct Item;
  std::shared_ptr<Item> item_;
};

// Brings the application's visible windows to the front, on the main loop.
// Hidden windows stay hidden: showing them is the caller's business.
void ActivateApplication();

// The shell's terminate_request hook (SIGTERM, SIGINT, SIGHUP): once a quit is
// under way the request becomes the shell's quit; before that it brings the
// application forward and goes through the confirmed quit instead.
void HandleTerminateRequest(app::Shell& shell);

}  // namespace velmora::shell
