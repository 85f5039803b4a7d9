#include "desktop/opener.h"

namespace velmora::desktop {
namespace {

class XdgOpener : public Opener {
 public:
  explicit XdgOpener(LaunchFunc launch) : launch_(std::move(launch)) {}
  Status Open(const std::string& target) override { return launch_({"xdg-open", target}); }

 private:
  LaunchFunc launch_;
};

}  // namespace

std::unique_ptr<Opener> SystemOpener(LaunchFunc launch) {
  return std::make_unique<XdgOpener>(std::move(launch));
}

}  // namespace velmora::desktop
