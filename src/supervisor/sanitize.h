#pragma once

// Makes a freshly unpacked engine tree runnable: tools and libraries get mode
// 0755, and on macOS each Mach-O file's absolute library references become
// run-path relative, gains the engine's run paths and is signed again ad hoc.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "supervisor/tool_runner.h"

namespace velmora::supervisor {

// Treats the tree under `root` in place with this system's runner. Every
// failure on the way is ignored: the result is always Ok.
Status SanitizeExtractedEngine(const std::string& root);

// The same with a given runner; nullptr leaves out every binary-tool step.
Status SanitizeExtractedEngine(const std::string& root, ToolRunner* runner);

// The library references in `otool -L` output that must be rewritten to
// "@rpath/<last element>", in output order.
std::vector<std::string> LibrariesToRewrite(std::string_view otool_output);

}  // namespace velmora::supervisor
