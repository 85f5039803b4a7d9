#pragma once

#include <string>

#include "base/error.h"

namespace velmora::manager {

// A random (version 4) UUID in its 36-character lower-case form, drawn from
// OpenSSL's CSPRNG. Fails only when the random source cannot deliver.
Result<std::string> NewUUID();

}  // namespace velmora::manager
