#pragma once

// The launchd user agent ~/Library/LaunchAgents/com.velmora.app.plist.

#include <string>
#include <string_view>

#include "autostart/autostart.h"

namespace velmora::autostart {

// The property list for an executable path; the path is XML-escaped so a
// name holding "&" or "<" still gives a well-formed document.
std::string PlistContent(std::string_view executable_path);

class DarwinAutostart : public Autostart {
 public:
  Result<bool> IsEnabled() override;
  Status Enable() override;
  Status Disable() override;
  Result<std::string> plistPath();
};

}  // namespace velmora::autostart
