#pragma once

// The status-bar item's native layer: an item with the menu "Show Velmora",
// "Start All", "Stop All", "Quit Velmora", and user notifications. Every call
// returns at once; the native work runs on the shell's main loop. The menu's
// actions reach the application through the functions of tray_actions.h.

#include <cstddef>

namespace velmora::app {

class Tray {
 public:
  virtual ~Tray() = default;
  // Creates the item and its menu (visible); a second call changes nothing.
  // With no icon bytes the item shows the text "Velmora". The bytes must stay
  // valid for the life of the process.
  virtual void Init(const unsigned char* icon, std::size_t length) = 0;
  // Shows the item for any nonzero value, hides it for 0; ignored without an item.
  virtual void SetVisible(int visible) = 0;
  // Removes the item.
  virtual void Cleanup() = 0;
  // Queues a notification: 1 when queued, 0 when either text is missing.
  virtual int ShowNotification(const char* title, const char* body) = 0;
  // Lets the main loop run once more so a pending quit is seen at once.
  virtual void WakeRunloop() = 0;
  // True when the desktop has a host that shows such items right now. May
  // wait a moment for the desktop's answer: not for the main loop.
  virtual bool HostRegistered() = 0;
};

}  // namespace velmora::app
