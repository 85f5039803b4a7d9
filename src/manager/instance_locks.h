#pragma once

// Operations that change one instance (start, stop, edit, delete, the end of
// its set-up, the repair of its row) take that instance's lock for their
// whole run, so each acts on the state the previous one left: its row, its
// configuration file and its server. Instances do not wait for each other.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::manager {

class InstanceLocks {
  struct Slot {
    std::mutex mu;
    int users = 0;  // guarded by InstanceLocks::mu_
  };

 public:
  // Holds one instance's lock until destroyed.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class InstanceLocks;
    Guard(InstanceLocks& owner, std::string id, std::shared_ptr<Slot> slot);
    InstanceLocks& owner_;
    std::string id_;
    std::shared_ptr<Slot> slot_;
  };

  // Waits until no other operation holds `id`'s lock, then holds it. Not
  // reentrant: an operation that runs another on the same instance calls
  // that one's unlocked body.
  [[nodiscard]] Guard Lock(const std::string& id);

  // Lets go of `id`'s lock, which the calling thread holds through a Guard,
  // until destroyed, when it waits for the lock again. For a long wait on
  // something that is not the instance's (its engine's download), so that
  // other operations on the instance need not wait for it; the holder reads
  // the instance's state again afterwards.
  class Released {
   public:
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released();

   private:
    friend class InstanceLocks;
    explicit Released(std::shared_ptr<Slot> slot);
    std::shared_ptr<Slot> slot_;
  };
  [[nodiscard]] Released Release(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // instances locked or waited for
};

}  // namespace velmora::manager
