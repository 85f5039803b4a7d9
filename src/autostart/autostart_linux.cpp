#include "autostart/autostart.h"
#include "autostart/xdg_autostart.h"

namespace velmora::autostart {

// Selects the XDG autostart entry as this build's launch-at-login implementation.
std::unique_ptr<Autostart> ForThisPlatform() { return std::make_unique<XdgAutostart>(); }

}  // namespace velmora::autostart
