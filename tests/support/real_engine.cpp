/*
 * Installs an engine into the sandbox and starts its server for adapter tests; Launch reads the
 * instance record that a successful Install creates, so Install comes first.
 */
#include "support/real_engine.h"

#include "engines/process.h"
#include "support/engine_install.h"
#include "support/free_port.h"

namespace velmora::testing {

::testing::AssertionResult RealEngine::Install(std::string_view engine, const std::string& name,
                                               std::string_view format) {
  auto version = InstallEngine(engine, format);
  if (!version) return ::testing::AssertionFailure() << version.error().Text();
  version_ = *version;
  inst_ = box_.MakeInstance(std::string(engine), version_, name, FreePort());
  return ::testing::AssertionSuccess();
}

engines::ServerProcess RealEngine::Launch(const engines::EngineRunner& runner,
                                          const std::string& log_name) {
  EXPECT_TRUE(runner.ValidatePort(inst_.port));
  auto proc = box_.StartServer(runner, inst_, kServerReadyLimit, inst_.log_dir + "/" + log_name);
  // The pid is stored only when the start succeeded, so a failed start leaves inst_.pid as it was.
  if (proc) inst_.pid = proc->Pid();
  return proc;
}

}  // namespace velmora::testing
