#pragma once

// Launch at login. The file an implementation writes is the whole truth: it
// exists or it does not, and the stored setting only matters when its location
// cannot be determined.

#include <memory>
#include <string>

#include "base/error.h"

namespace velmora::autostart {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the start-at-login file exists. Fails only when its location
  // cannot be determined.
  virtual Result<bool> IsEnabled() = 0;
  virtual Status Enable() = 0;
  virtual Status Disable() = 0;
};

// The implementation for this system (XDG autostart entry on Linux, a launchd
// user agent on macOS).
std::unique_ptr<Autostart> ForThisPlatform();

// The running executable's absolute path as the program was started: a
// relative start path is made absolute against the working folder at start,
// and symbolic links are not resolved. Set once at start-up; when never set,
// the kernel's view of the executable is used.
void SetExecutablePath(std::string path);
Result<std::string> ExecutablePath();

// Home folder: $HOME, else the password database.
Result<std::string> HomeDir();

}  // namespace velmora::autostart
