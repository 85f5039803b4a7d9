#pragma once

// Work handed to the GTK main loop from any thread, run there in the order it
// was posted. Replies to the page and events share this one queue, so an
// event sent before a method returned reaches the page before its reply.

#include <functional>

namespace velmora::shell {

// Queues `task` to run on the main loop. Tasks posted after the loop has
// ended never run (and are released at exit).
void PostToMainLoop(std::function<void()> task);

}  // namespace velmora::shell
