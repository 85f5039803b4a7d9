#include "autostart/autostart.h"
#include "autostart/darwin_autostart.h"

namespace velmora::autostart {

// Selects the launchd user agent as this build's launch-at-login implementation.
std::unique_ptr<Autostart> ForThisPlatform() { return std::make_unique<DarwinAutostart>(); }

}  // namespace velmora::autostart
