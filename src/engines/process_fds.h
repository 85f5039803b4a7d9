#pragma once

// The one per-system piece of starting a child: marking every inherited
// descriptor close-on-exec. Runs in the child between fork and exec, so it
// must stay async-signal-safe (no allocation, no locks).

namespace velmora::engines::internal {

// Marks every descriptor >= `first` close-on-exec; fails only when that
// cannot be guaranteed (returns an errno, 0 on success).
int MarkCloseOnExecFrom(int first);

}  // namespace velmora::engines::internal
