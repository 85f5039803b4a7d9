#include "base/memory_trim.h"

namespace velmora {

void ReleaseLargeBlocksWhenFreed() {}

void ReleaseFreeMemory() {}

}  // namespace velmora
