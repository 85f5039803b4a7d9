#include "manager/instance_locks.h"

#include <utility>

namespace velmora::manager {

InstanceLocks::Guard InstanceLocks::Lock(const std::string& id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto& entry = slots_[id];
    if (!entry) entry = std::make_shared<Slot>();
    ++entry->users;
    slot = entry;
  }
  slot->mu.lock();
  return Guard(*this, id, std::move(slot));
}

InstanceLocks::Guard::Guard(InstanceLocks& owner, std::string id, std::shared_ptr<Slot> slot)
    : owner_(owner), id_(std::move(id)), slot_(std::move(slot)) {}

InstanceLocks::Guard::~Guard() {
  slot_->mu.unlock();
  std::lock_guard lock(owner_.mu_);
  // The last user forgets the instance, so deleted ones leave nothing behind.
  if (--slot_->users == 0) owner_.slots_.erase(id_);
}

InstanceLocks::Released InstanceLocks::Release(const std::string& id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    slot = slots_.at(id);  // there while the caller's Guard holds it
  }
  return Released(std::move(slot));
}

InstanceLocks::Released::Released(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
  slot_->mu.unlock();
}

InstanceLocks::Released::~Released() { slot_->mu.lock(); }

}  // namespace velmora::manager
