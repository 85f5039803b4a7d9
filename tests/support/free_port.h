#pragma once

// Free loopback ports for tests: the kernel picks one (bind to port 0), the
// probe socket is closed, and the number is handed out. Ports are taken from
// the ephemeral range, well above every engine's default.

namespace velmora::testing {

// A TCP port that was free on 127.0.0.1 a moment ago.
int FreePort();

}  // namespace velmora::testing
