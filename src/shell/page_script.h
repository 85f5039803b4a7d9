#pragma once

// The script injected at document start into our page's top frame: it defines
// window.velmora.App (one promise-returning function per bound method),
// window.velmora.events and the __emit entry the shell delivers events to.

#include <span>
#include <string>
#include <string_view>

namespace velmora::shell {

// `methods`: the bound method names. `token`: a secret of this run that every
// message carries, so only this script (and so only our top frame) is heard.
std::string BridgeScript(std::span<const std::string> methods, std::string_view token);

// A fresh random token (32 hex digits).
std::string NewBridgeToken();

}  // namespace velmora::shell
