#pragma once

// Memory the allocator keeps after a big piece of work, handed back to the
// system. glibc's malloc keeps what a large message used (its text, its
// parsed tree, its reply) in per-thread arenas for reuse: after rounds of
// 16 MiB bridge calls an idle app held over 2 GB it no longer used.

#include <cstddef>

namespace velmora {

// Work that handled at least this many bytes is followed by a release.
inline constexpr std::size_t kReleaseMemoryAfterBytes = std::size_t{1} << 20;

// Has every block of kReleaseMemoryAfterBytes or more mapped on its own, so
// that it goes back to the system as soon as it is freed. Otherwise glibc
// raises that size by itself as big blocks come and go (up to 32 MiB) and
// keeps a message's text and reply buffers, freed after any release could
// run, in its arenas. Called once at start-up, before other threads exist.
void ReleaseLargeBlocksWhenFreed();

// Returns the free memory of every arena to the system, as far as the
// allocator allows. Takes a few milliseconds: for after big work only.
// A no-op on systems where no such release is known (all but Linux).
void ReleaseFreeMemory();

}  // namespace velmora
