#pragma once

// Memory the allocator keeps after a big piece of work, handed back to the
// system. glibc's malloc keeps what a large message used (its text, its
// parsed tree, its reply) in per-thread arenas for reuse: after rounds of
// 16 MiB bridge calls an idle app held over 2 GB it no longer used.

#include <cstddef>

namespace velmora {

// Work that handled at least this many bytes is followed by a release.
inline constexpr std::size_t kReleaseMemoryAfterBytes = std::size_t{1} << 20;

// Blocks of this size or more are mapped on their own and go back to the
// system as soon as they are freed: a big message's text and the buffers its
// reading grows through, which are freed after any release could run.
inline constexpr std::size_t kMapOnItsOwnBytes = std::size_t{4} << 20;

// Free memory at the top of an arena kept for reuse rather than handed back
// at each free. Ordinary replies (the list of 1,000 rows is about 600 KB)
// come and go below it without growing and faulting their arena each time.
inline constexpr std::size_t kKeepForReuseBytes = std::size_t{8} << 20;

// Fixes the two sizes above. Left to itself glibc raises its mapping size as
// big blocks come and go (up to 32 MiB), so a 16 MiB message stays in an
// arena; but fixing only the mapping size would leave the amount kept for
// reuse at glibc's 128 KiB, and every reply of a few hundred KB would then
// grow its arena and fault its pages again. Called once at start-up, before
// other threads exist.
void TuneAllocator();

// Returns the free memory of every arena to the system, as far as the
// allocator allows. Takes a few milliseconds: for after big work only.
// A no-op on systems where no such release is known (all but Linux).
void ReleaseFreeMemory();

}  // namespace velmora
