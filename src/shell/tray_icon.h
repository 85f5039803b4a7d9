#pragma once

// The status-bar icon, a 64 x 64 RGBA PNG embedded in the executable
// (src/shell/tray_icon.png, drawn by tools/make-tray-icon.py). Static data:
// the bytes stay valid for the life of the process, as the tray requires.

#include <cstddef>

extern "C" const unsigned char velmora_tray_icon[], velmora_tray_icon_end[];

namespace velmora::shell {

inline const unsigned char* TrayIconBytes() { return velmora_tray_icon; }
inline std::size_t TrayIconLength() {
  return static_cast<std::size_t>(velmora_tray_icon_end - velmora_tray_icon);
}

}  // namespace velmora::shell
