/*
 * Command fills the path, arguments and PrepareEnv environment, then calls ConfigureCmd last so
 * the own-group setting always ends up in the options.
 */
#include "engines/command.h"

#include <utility>

#include "engines/env.h"

namespace velmora::engines {

SpawnOptions Command(std::string_view bin_dir, std::string executable,
                     std::vector<std::string> args) {
  SpawnOptions cmd;
  cmd.path = std::move(executable);
  cmd.args = std::move(args);
  cmd.env = PrepareEnv(bin_dir);
  ConfigureCmd(cmd);
  return cmd;
}

void ConfigureCmd(SpawnOptions& cmd) { cmd.process_group = ProcessGroup::kOwn; }

}  // namespace velmora::engines
