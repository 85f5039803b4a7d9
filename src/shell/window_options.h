#pragma once

// The application window as the product shows it: title, fixed size,
// background colour and single-instance id. The entry adds the bound methods
// and hooks; the window test uses the same options, so it checks what ships.

#include "app/shell_options.h"

namespace velmora::shell {

app::ShellOptions WindowOptions();

}  // namespace velmora::shell
