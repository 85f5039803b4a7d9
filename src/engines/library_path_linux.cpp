/*
 * Supplies the Linux loader's library search variable for LibraryPathVariable.
 */
#include "engines/env.h"

namespace velmora::engines {

std::string_view LibraryPathVariable() { return "LD_LIBRARY_PATH"; }

}  // namespace velmora::engines
