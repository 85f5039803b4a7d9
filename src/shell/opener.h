#pragma once

// Hands an address to the desktop's opener (xdg-open) as one argument: no
// shell is involved, the opener runs in a process group of its own, and a
// thread reaps it when it ends.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::shell {

class BrowserOpener {
 public:
  // `program`: a bare name looked up on PATH, or a path; tests pass a fake.
  explicit BrowserOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  // Starts the opener for `url` and returns its process id, or fails with
  // "unsafe address refused" (see IsSafeBrowserUrl) or the spawn failure.
  Result<pid_t> Open(std::string_view url) const;

 private:
  std::string program_;
};

}  // namespace velmora::shell
