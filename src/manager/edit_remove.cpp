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

// True when `id` names a folder of its own directly under instances/, so
// removing it can never reach the root or a sibling.
bool NamesInstanceFolder(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

}  // namespace

Status Manager::UpdateInstance(const std::string& id, const std::string& name, int64_t port) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Fail(Error("instance name cannot be empty"));
  if (Status s = CheckInstanceName(trimmed); !s) return Fail(s.error());
  WaitForRepair();
  auto guard = op_locks_.Lock(id);
  auto inst = store_->GetInstance(id);
  if (!inst) return Fail(Wrap("instance not found: ", inst.error()));

  std::shared_ptr<EngineRunner> runner = Runner(inst->engine);
  if (port != inst->port) {
    // A server of ours that still lives keeps its old port, whatever the
    // stored status says: moving the record would leave it unmanaged. What
    // merely answers on the old port may be anybody's and holds nothing.
    bool alive = inst->status == domain::kStatusRunning || OurServer(*inst).has_value();
    if (alive) return Fail(Error(kPortLocked));
    if (auto valid = ValidatePort(port, id); !valid) return Fail(valid.error());
  }
  if (auto saved = store_->UpdateInstance(id, trimmed, port); !saved) {
    return Fail(Wrap("update instance: ", saved.error()));
  }
  inst->name = trimmed;
  inst->port = port;
  // The file is written again before every start, so a failed rewrite only
  // delays the change until then. An instance deleted meanwhile keeps no
  // folder for it.
  if (runner) WhileStored(id, [&] { (void)runner->WriteConfig(*inst); });
  return Ok();
}

Status Manager::DeleteInstance(const std::string& id) {
  WaitForRepair();
  // A server being stopped still holds the folder: the delete says so at
  // once rather than wait behind the stop for as long as the server saves.
  auto guard = op_locks_.LockUnlessStopping(id);
  auto inst = store_->GetInstance(id);
  if (!inst) return Fail(inst.error());
  if (!guard) {
    const Error why{std::string(engines::kServerStillWorking)};
    return Fail(Wrap("stop before delete: ", Wrapf(why, "stop {}: {}", inst->name, why.Text())));
  }

  // An id that names no folder of its own under instances/ is refused before
  // anything is stopped.
  if (!NamesInstanceFolder(inst->id)) {
    return Fail(Errorf("remove data directory: refusing to remove {}",
                       paths::InstancePath(inst->id)));
  }
  // Only a server of ours is stopped first; one that merely answers on the
  // port (a stranger's) neither blocks the delete nor is touched by it.
  bool stop = inst->status == domain::kStatusRunning || inst->status == domain::kStatusStarting ||
              (Runner(inst->engine) && OurServer(*inst).has_value());
  if (stop) {
    // A server ended by force is gone all the same, and its end was told;
    // its data goes with the instance.
    if (auto stopped = StopLocked(id); !stopped && !stopped.error().Is(kEndedByForce)) {
      return Fail(Wrap("stop before delete: ", stopped.error()));
    }
  }
  // Only the folder named after the stored id under instances/ goes; the
  // engine version it used stays installed. While a set-up or a config
  // rewrite still writes into the folder, only the row goes here and the
  // folder follows when that work ends.
  std::lock_guard lock(folder_mu_);
  if (!folder_writers_.contains(id)) {
    if (Status removed = RemoveInstanceFolder(inst->id); !removed) {
      return Fail(Wrap("remove data directory: ", removed.error()));
    }
  }
  Status deleted = store_->DeleteInstance(id);
  // A status still waiting to be written belongs to a row that is gone.
  if (deleted) ForgetPendingStatus(id);
  return deleted;
}

Status Manager::RemoveInstanceFolder(const std::string& id) {
  std::filesystem::path folder = paths::InstancePath(id);
  if (!NamesInstanceFolder(id)) return Fail(Errorf("refusing to remove {}", folder.string()));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return Fail(Error::FromErrno("unlinkat", folder.string(), ec.value()));
  return Ok();
}

bool Manager::Stored(const std::string& id) {
  auto got = store_->GetInstance(id);
  return got || got.error().Text() != store::kErrNoRows;
}

bool Manager::WhileStored(const std::string& id, const std::function<void()>& work) {
  {
    std::lock_guard lock(folder_mu_);
    if (!Stored(id)) return false;
    ++folder_writers_[id];
  }
  work();
  std::lock_guard lock(folder_mu_);
  if (--folder_writers_[id] == 0) folder_writers_.erase(id);
  if (Stored(id)) return true;
  if (!folder_writers_.contains(id)) (void)RemoveInstanceFolder(id);
  return false;
}

}  // namespace velmora::manager
