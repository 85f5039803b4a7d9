/*
 * Sets glibc's mapping and trim thresholds through mallopt, and hands free arena memory back
 * through malloc_trim.
 */
#include <malloc.h>

#include "base/memory_trim.h"

namespace velmora {

void TuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapOnItsOwnBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepForReuseBytes));
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace velmora
