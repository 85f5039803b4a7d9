#pragma once

// The one face of the desktop shell that code below the application object may
// see: the road for backend events to the page. The instance manager keeps a
// pointer to it once the shell has started and sends its events through it;
// it never includes anything else of the shell.

#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::manager {

class ShellContext {
 public:
  virtual ~ShellContext() = default;

  // Sends the event `name` to every page listener of that name, which gets the
  // elements of `args` (a JSON array) as its arguments, in order. Callable from
  // any thread; returns once the shell has queued the event, so events from one
  // thread reach the page in the order they were sent. An event the page cannot
  // take is logged by the shell, never reported to the caller.
  virtual void EmitEvent(std::string_view name, nlohmann::ordered_json args) = 0;
};

}  // namespace velmora::manager
