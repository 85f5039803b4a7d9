/*
 * On Linux there is no runner, so the treatment only changes file modes.
 */
#include "supervisor/tool_runner.h"

namespace velmora::supervisor {

std::unique_ptr<ToolRunner> PlatformToolRunner() { return nullptr; }

}  // namespace velmora::supervisor
