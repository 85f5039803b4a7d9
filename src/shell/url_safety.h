#pragma once

// The addresses the shell hands to the desktop's browser opener. An address
// that fails these checks is refused without a word.

#include <string_view>

namespace velmora::shell {

// True only for an http or https address with a host. False for one that is
// unparsable, holds a NUL byte, a control character or a shell
// metacharacter, or has any other scheme.
bool IsSafeBrowserUrl(std::string_view url);

}  // namespace velmora::shell
