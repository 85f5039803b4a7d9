/*
 * No allocator tuning or release here: both functions do nothing.
 */
#include "base/memory_trim.h"

namespace velmora {

void TuneAllocator() {}

void ReleaseFreeMemory() {}

}  // namespace velmora
