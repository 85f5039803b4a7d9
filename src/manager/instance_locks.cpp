/*
 * Keeps one shared slot per instance in a map: it is made by the first taker and erased when the
 * last holder or waiter leaves. Each slot has a held flag, a count of stop marks and a condition
 * variable. Take waits on that variable until the slot is free or, for LockUnlessStopping, until a
 * stop is marked. Release frees the lock for a while, and its destructor waits to take it back.
 */
#include "manager/instance_locks.h"

#include <utility>

namespace velmora::manager {

std::optional<InstanceLocks::Guard> InstanceLocks::Take(const std::string& id,
                                                        bool unless_stopping) {
  std::unique_lock lock(mu_);
  auto& entry = slots_[id];
  if (!entry) entry = std::make_shared<Slot>();
  // The shared_ptr copy keeps the slot alive while this thread waits with mu_ unlocked.
  std::shared_ptr<Slot> slot = entry;
  // Counted before waiting, so a leaving holder never erases a slot that someone still waits on.
  ++slot->users;
  ++taken_;
  slot->cv.wait(lock, [&] { return !slot->held || (unless_stopping && slot->stopping > 0); });
  if (slot->held) {
    // The last user forgets the instance, so deleted ones leave nothing behind.
    if (--slot->users == 0) slots_.erase(id);
    return std::nullopt;
  }
  slot->held = true;
  return Guard(*this, id, std::move(slot));
}

InstanceLocks::Guard InstanceLocks::Lock(const std::string& id) {
  // Without unless_stopping, Take returns only once the lock is held, so the optional always has a
  // value.
  return std::move(*Take(id, false));
}

std::optional<InstanceLocks::Guard> InstanceLocks::LockUnlessStopping(const std::string& id) {
  return Take(id, true);
}

InstanceLocks::Guard::Guard(InstanceLocks& owner, std::string id, std::shared_ptr<Slot> slot)
    : owner_(&owner), id_(std::move(id)), slot_(std::move(slot)) {}

InstanceLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), id_(std::move(other.id_)), slot_(std::move(other.slot_)) {}

InstanceLocks::Guard::~Guard() {
  if (!slot_) return;
  std::lock_guard lock(owner_->mu_);
  slot_->held = false;
  slot_->cv.notify_all();
  if (--slot_->users == 0) owner_->slots_.erase(id_);
}

InstanceLocks::StopMark InstanceLocks::MarkStopping(const std::string& id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    slot = slots_.at(id);  // there while the caller's Guard holds it
    ++slot->stopping;
    // Those waiting to act on the instance learn of the stop now.
    slot->cv.notify_all();
  }
  return StopMark(*this, std::move(slot));
}

InstanceLocks::StopMark::StopMark(InstanceLocks& owner, std::shared_ptr<Slot> slot)
    : owner_(owner), slot_(std::move(slot)) {}

InstanceLocks::StopMark::~StopMark() {
  std::lock_guard lock(owner_.mu_);
  // No waiter is woken: a lower count can only take away a LockUnlessStopping waiter's reason to
  // give up.
  --slot_->stopping;
}

std::set<std::string> InstanceLocks::InFlight() const {
  std::lock_guard lock(mu_);
  std::set<std::string> ids;
  for (const auto& [id, _] : slots_) ids.insert(id);
  return ids;
}

std::uint64_t InstanceLocks::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

InstanceLocks::Released InstanceLocks::Release(const std::string& id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    slot = slots_.at(id);  // there while the caller's Guard holds it
    // users stays as it is, so the caller's Guard keeps the slot in the map meanwhile.
    slot->held = false;
    slot->cv.notify_all();
  }
  return Released(*this, std::move(slot));
}

InstanceLocks::Released::Released(InstanceLocks& owner, std::shared_ptr<Slot> slot)
    : owner_(owner), slot_(std::move(slot)) {}

InstanceLocks::Released::~Released() {
  std::unique_lock lock(owner_.mu_);
  // Takes the lock back like any other taker, then holds it again for the caller's Guard.
  slot_->cv.wait(lock, [&] { return !slot_->held; });
  slot_->held = true;
}

}  // namespace velmora::manager
