/*
 * Runs one binary tool as a child process, collecting only its standard output, and waits for it
 * to end.
 */
#include "supervisor/tool_runner.h"

#include "engines/process.h"

namespace velmora::supervisor {

Result<std::string> ProcessToolRunner::Run(const std::string& tool,
                                           const std::vector<std::string>& args) {
  engines::SpawnOptions options;
  options.path = tool;
  options.args = args;
  options.output = engines::OutputMode::kCollectStdout;
  auto proc = engines::Process::Spawn(options);
  if (!proc) return Fail(proc.error());
  auto status = proc->Wait();
  if (!status) return Fail(status.error());
  // A tool that started but exited unsuccessfully still fails, with the exit status's text as the
  // error.
  if (!status->Success()) return Fail(Error(status->Text()));
  return proc->Output();
}

}  // namespace velmora::supervisor
