/*
 * Supplies the macOS loader's library search variable for LibraryPathVariable.
 */
#include "engines/env.h"

namespace velmora::engines {

std::string_view LibraryPathVariable() { return "DYLD_LIBRARY_PATH"; }

}  // namespace velmora::engines
