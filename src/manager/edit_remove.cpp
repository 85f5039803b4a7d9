// Renaming an instance, moving it to another port, and removing it.

#include <filesystem>

#include "base/text.h"
#include "engines/ownership.h"
#include "manager/manager.h"
#include "manager/pid_file.h"
#include "manager/text.h"
#include "paths/paths.h"

namespace velmora::manager {
namespace {

constexpr const char* kPortLocked =
    "cannot change port while database is running; please stop it first";

}  // namespace

Status Manager::UpdateInstance(const std::string& id, const std::string& name, int64_t port) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Fail(Error("instance name cannot be empty"));
  if (HasLineBreakOrNul(trimmed)) {
    return Fail(Error("instance name must not contain line breaks or NUL characters"));
  }
  auto inst = store_->GetInstance(id);
  if (!inst) return Fail(Wrap("instance not found: ", inst.error()));

  std::shared_ptr<EngineRunner> runner = Runner(inst->engine);
  if (port != inst->port) {
    // Whatever the stored status says, a server that still lives keeps its
    // old port: moving the record would leave that server unmanaged.
    bool alive = inst->status == domain::kStatusRunning ||
                 (inst->pid > 0 && engines::IsEngineProcess(inst->pid));
    if (!alive) {
      auto recorded = PidFromPidFile(*inst);
      alive = recorded && engines::IsEngineProcess(*recorded);
    }
    if (!alive && runner) alive = runner->IsRunning(*inst);
    if (alive) return Fail(Error(kPortLocked));
    if (auto valid = ValidatePort(port, id); !valid) return Fail(valid.error());
  }
  if (auto saved = store_->UpdateInstance(id, trimmed, port); !saved) {
    return Fail(Wrap("update instance: ", saved.error()));
  }
  inst->name = trimmed;
  inst->port = port;
  // The file is written again before every start, so a failed rewrite only
  // delays the change until then.
  if (runner) (void)runner->WriteConfig(*inst);
  return Ok();
}

Status Manager::DeleteInstance(const std::string& id) {
  auto inst = store_->GetInstance(id);
  if (!inst) return Fail(inst.error());

  std::shared_ptr<EngineRunner> runner = Runner(inst->engine);
  bool stop = inst->status == domain::kStatusRunning || inst->status == domain::kStatusStarting ||
              (runner && runner->IsRunning(*inst));
  if (stop) {
    if (auto stopped = StopInstance(id); !stopped) {
      return Fail(Wrap("stop before delete: ", stopped.error()));
    }
  }
  // Only the folder named after the stored id under instances/ goes; the
  // engine version it used stays installed.
  std::filesystem::path folder = paths::InstancePath(inst->id);
  if (inst->id.empty() || inst->id == "." || inst->id == ".." ||
      inst->id.find('/') != std::string::npos) {
    return Fail(Errorf("remove data directory: refusing to remove {}", folder.string()));
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) {
    return Fail(
        Wrap("remove data directory: ", Error::FromErrno("unlinkat", folder.string(), ec.value())));
  }
  return store_->DeleteInstance(id);
}

}  // namespace velmora::manager
