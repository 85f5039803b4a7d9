#pragma once

// Shows a folder, file or URL with the desktop's default handler
// (xdg-open on Linux, open on macOS). The program is started with an
// argument vector, never through a shell (see LaunchDetached for how its
// outcome is judged).

#include <memory>
#include <string>

#include "desktop/launch.h"

namespace velmora::desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // None once the opener program has started and not failed at once; else
  // "failed to open <target>: " + the launch error.
  virtual Status Open(const std::string& target) = 0;
};

// This system's opener; `launch` is the seam tests replace.
std::unique_ptr<Opener> SystemOpener(LaunchFunc launch = LaunchDetached);

}  // namespace velmora::desktop
