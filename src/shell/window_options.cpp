/*
 * Builds the main window's shell options: its title, a fixed size, a background colour and a
 * single-instance id.
 */
#include "shell/window_options.h"

namespace velmora::shell {

app::ShellOptions WindowOptions() {
  app::ShellOptions options;
  options.title = "Velmora";
  options.width = 850;
  options.height = 660;
  // Setting minimum equal to maximum pins the window at 850 by 660.
  options.min_width = options.max_width = 850;
  options.min_height = options.max_height = 660;
  options.resizable = false;
  options.frameless = false;
  options.hide_window_on_close = false;
  options.background = {13, 17, 23, 1};
  options.single_instance_id = "com.velmora.app";
  return options;
}

}  // namespace velmora::shell
