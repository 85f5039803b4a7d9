#pragma once

// The one way engine tools are prepared for launch: found by path under the
// engine's own folder (never through the user's search path), run with the
// engine's environment, in a process group of their own so a stop reaches
// everything the tool started.

#include <string>
#include <string_view>
#include <vector>

#include "engines/process.h"

namespace velmora::engines {

// A prepared, unstarted launch of `executable` with `args`, its environment
// PrepareEnv(bin_dir) and its own process group. Callers may still set the
// working directory, the output and a replacement environment (PrepareEnv of
// the same bin_dir with extras) before Process::Spawn; a missing executable
// shows only then.
SpawnOptions Command(std::string_view bin_dir, std::string executable,
                     std::vector<std::string> args = {});

// Applies this system's process attributes to a prepared launch: the child
// leads a new process group, whatever the options said before.
void ConfigureCmd(SpawnOptions& cmd);

}  // namespace velmora::engines
