#pragma once

// OpenInBrowser's road to the desktop: the address is checked, then handed to
// the system opener (xdg-open, started with an argument vector, in its own
// process group, reaped by a thread).

#include <memory>
#include <string_view>

#include "base/error.h"
#include "desktop/opener.h"

namespace velmora::shell {

class BrowserOpener {
 public:
  explicit BrowserOpener(std::unique_ptr<desktop::Opener> opener = desktop::SystemOpener())
      : opener_(std::move(opener)) {}

  // Fails with "unsafe address refused" (see IsSafeBrowserUrl) without
  // starting anything, or with the opener's error.
  Status Open(std::string_view url) const;

 private:
  std::unique_ptr<desktop::Opener> opener_;
};

}  // namespace velmora::shell
