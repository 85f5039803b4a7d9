#pragma once

// What the entry hands the shell before running it: the window, the single
// instance lock, the bound methods and the hooks through which the shell asks
// the application what to do.

#include <cstdint>
#include <functional>
#include <string>

namespace velmora::bridge {
class Registry;
}

namespace velmora::app {

class Shell;

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct ShellHooks {
  // Runs once, on a background task, while the page loads.
  std::function<void(Shell&)> startup{};
  // Runs on a background task for the window's close button and for every quit
  // request (QuitApp, a terminate request the application lets through).
  // True keeps the window and the process; false lets the quit proceed. Unset
  // means false.
  std::function<bool(Shell&)> before_close{};
  // Runs once after the main loop has ended, on the thread that runs the shell,
  // before Run returns.
  std::function<void(Shell&)> shutdown{};
  // Runs on the main thread when the program is started again while this
  // process holds the single-instance lock. Unset means: show the window.
  std::function<void(Shell&)> second_launch{};
  // Runs on a background task when the system asks the process to end
  // (SIGTERM, SIGINT, SIGHUP). Unset means QuitApp.
  std::function<void(Shell&)> terminate_request{};
};

struct ShellOptions {
  std::string title{};
  int width = 0;
  int height = 0;
  int min_width = 0, min_height = 0;  // 0: no minimum
  int max_width = 0, max_height = 0;  // 0: no maximum
  bool resizable = true;
  bool frameless = false;
  // False: the close button asks the before-close hook instead of hiding.
  bool hide_window_on_close = false;
  Rgba8 background{};
  // The single-instance lock; empty means none.
  std::string single_instance_id{};
  // The methods the page may call as window.velmora.App.<Name>. Not owned: it
  // must outlive the shell and must not change once the shell runs.
  const bridge::Registry* bound = nullptr;
  ShellHooks hooks{};
};

}  // namespace velmora::app
