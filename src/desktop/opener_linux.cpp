/*
 * Opens a target on Linux by running xdg-open with the target as its only argument, and prefixes
 * any launch error with "failed to open <target>: ".
 */
#include "desktop/opener.h"

namespace velmora::desktop {
namespace {

class XdgOpener : public Opener {
 public:
  explicit XdgOpener(LaunchFunc launch) : launch_(std::move(launch)) {}
  Status Open(const std::string& target) override {
    if (auto opened = launch_({"xdg-open", target}); !opened) {
      return Fail(Wrapf(opened.error(), "failed to open {}: {}", target, opened.error().Text()));
    }
    return Ok();
  }

 private:
  LaunchFunc launch_;
};

}  // namespace

std::unique_ptr<Opener> SystemOpener(LaunchFunc launch) {
  return std::make_unique<XdgOpener>(std::move(launch));
}

}  // namespace velmora::desktop
