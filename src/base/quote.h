#pragma once

// Quote(s): s in double quotes with backslash escapes, the "%q" form of the
// system's messages ("engine \"x\" not found in manifest"). Printable text,
// UTF-8 included, stays as it is; quotes and backslashes are escaped;
// \a \b \f \n \r \t \v by name; other control bytes and invalid UTF-8 bytes
// as \xHH; C1 control characters as \u00HH.

#include <string>
#include <string_view>

namespace velmora {

std::string Quote(std::string_view s);

}  // namespace velmora
