#pragma once

// The seam between the post-unpack treatment and the macOS binary tools it
// drives (xattr, otool, install_name_tool, codesign), so the treatment's
// logic can be checked on any system with a fake.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::supervisor {

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `tool` with `args` and waits for it. Returns its standard output
  // when it started and exited with status 0, else the failure.
  virtual Result<std::string> Run(const std::string& tool,
                                  const std::vector<std::string>& args) = 0;
};

// Runs tools found by name on the application's PATH, with the
// application's environment; standard error is discarded.
class ProcessToolRunner : public ToolRunner {
 public:
  Result<std::string> Run(const std::string& tool, const std::vector<std::string>& args) override;
};

// The runner the treatment uses on this system, or nullptr where engine
// binaries need no rewriting (Linux: the library path variable finds lib/).
std::unique_ptr<ToolRunner> PlatformToolRunner();

}  // namespace velmora::supervisor
