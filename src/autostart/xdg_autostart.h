#pragma once

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/com.velmora.app.desktop
// (~/.config/autostart when XDG_CONFIG_HOME is unset or empty).

#include <string>
#include <string_view>

#include "autostart/autostart.h"

namespace velmora::autostart {

// The desktop entry for an executable path, its Exec= value quoted by the
// desktop-entry rules so blanks, quotes, "$", "%" and backslashes survive.
std::string DesktopEntryContent(std::string_view executable_path);

class XdgAutostart : public Autostart {
 public:
  Result<bool> IsEnabled() override;
  Status Enable() override;
  Status Disable() override;
  Result<std::string> entryPath();
};

}  // namespace velmora::autostart
