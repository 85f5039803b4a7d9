#include <malloc.h>

#include "base/memory_trim.h"

namespace velmora {

void ReleaseLargeBlocksWhenFreed() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReleaseMemoryAfterBytes));
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace velmora
