// Looking into an instance: its logs, its data folder, a terminal with its
// engine's tools on the search path.

#include <sys/stat.h>

#include <filesystem>

#include "manager/logs.h"
#include "manager/manager.h"
#include "paths/paths.h"

namespace velmora::manager {

Result<std::string> Manager::GetLogs(const std::string& id, int64_t lines) {
  auto inst = store_->GetInstance(id);
  if (!inst) return Fail(inst.error());
  // Clamps the 64-bit count into int rather than letting the cast wrap: 3,000,000,000 becomes
  // INT32_MAX, and -5 stays -5, which TailLogs reads as kAllLogLines.
  int count =
      lines > INT32_MAX ? INT32_MAX : static_cast<int>(lines < INT32_MIN ? INT32_MIN : lines);
  return TailLogs(inst->log_dir, count);
}

Status Manager::OpenDataDir(const std::string& id) {
  auto inst = store_->GetInstance(id);
  if (!inst) return Fail(inst.error());
  std::string folder = inst->data_dir;
  struct stat st {};
  // Any stat failure, not only a missing folder, falls back to the data folder's parent.
  if (::stat(folder.c_str(), &st) != 0) {
    // Not initialised yet: show the instance's own folder.
    folder = std::filesystem::path(folder).parent_path().string();
  }
  return opener_->Open(folder);
}

Status Manager::OpenTerminal(const std::string& id) {
  auto inst = store_->GetInstance(id);
  if (!inst) return Fail(Wrap("instance not found: ", inst.error()));
  std::shared_ptr<EngineRunner> runner = Runner(inst->engine);
  if (!runner) return Fail(Errorf("engine adapter {} not supported", inst->engine));
  // No binaries for this version means no tools to put on the terminal's search path, so the call
  // is refused rather than opening a bare shell.
  auto bin = runner->EngineBinPath(inst->version);
  if (!bin) {
    return Fail(
        Errorf("binaries not found for {} v{} (please download or start the instance first)",
               inst->name, inst->version));
  }
  // The terminal gets the engine's binary folder plus the app's data root.
  return terminal_->Open({.instance_id = inst->id,
                          .instance_name = inst->name,
                          .bin_dir = *bin,
                          .data_root = paths::AppDataRoot()});
}

}  // namespace velmora::manager
