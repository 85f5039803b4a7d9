#pragma once

// The addresses the shell hands to the desktop's browser opener. An address
// that fails these checks is refused without a word.

#include <string_view>

namespace velmora::shell {

// False for an address that is unparsable, holds a NUL byte, a control
// character or a shell metacharacter, has an empty, script, data, file or FTP
// scheme, or is a web address without a host.
bool IsSafeBrowserUrl(std::string_view url);

}  // namespace velmora::shell
