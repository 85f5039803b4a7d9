#include "desktop/opener.h"

namespace velmora::desktop {
namespace {

class MacOpener : public Opener {
 public:
  explicit MacOpener(LaunchFunc launch) : launch_(std::move(launch)) {}
  Status Open(const std::string& target) override { return launch_({"open", target}); }

 private:
  LaunchFunc launch_;
};

}  // namespace

std::unique_ptr<Opener> SystemOpener(LaunchFunc launch) {
  return std::make_unique<MacOpener>(std::move(launch));
}

}  // namespace velmora::desktop
