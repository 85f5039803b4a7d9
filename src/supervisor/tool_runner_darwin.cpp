/*
 * On macOS every treatment step runs real tools as child processes.
 */
#include "supervisor/tool_runner.h"

namespace velmora::supervisor {

std::unique_ptr<ToolRunner> PlatformToolRunner() { return std::make_unique<ProcessToolRunner>(); }

}  // namespace velmora::supervisor
