#pragma once

// Operations that change one instance (start, stop, edit, delete, the end of
// its set-up, the repair of its row) take that instance's lock for their
// whole run, so each acts on the state the previous one left: its row, its
// configuration file and its server. Instances do not wait for each other.
//
// What holds a row is visible without its lock: which rows have an operation
// in flight (locked or waited for), and whether the holder is stopping the
// row's server, so that a call which would only wait minutes behind a stop
// can answer at once instead.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace velmora::manager {

class InstanceLocks {
  // Every field is guarded by InstanceLocks::mu_.
  struct Slot {
    std::condition_variable cv;
    bool held = false;
    int stopping = 0;  // stops under way by the holder
    int users = 0;     // holders and waiters
  };

 public:
  // Holds one instance's lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class InstanceLocks;
    Guard(InstanceLocks& owner, std::string id, std::shared_ptr<Slot> slot);
    InstanceLocks* owner_;
    std::string id_;
    std::shared_ptr<Slot> slot_;  // null once moved from
  };

  // Waits until no other operation holds `id`'s lock, then holds it. Not
  // reentrant: an operation that runs another on the same instance calls
  // that one's unlocked body.
  [[nodiscard]] Guard Lock(const std::string& id);

  // As Lock, but gives up, at once or while waiting, when the holder is
  // stopping the instance's server: nothing then.
  [[nodiscard]] std::optional<Guard> LockUnlessStopping(const std::string& id);

  // Marks, until destroyed, that the holder of `id`'s lock (the caller) is
  // stopping its server.
  class StopMark {
   public:
    StopMark(const StopMark&) = delete;
    StopMark& operator=(const StopMark&) = delete;
    ~StopMark();

   private:
    friend class InstanceLocks;
    StopMark(InstanceLocks& owner, std::shared_ptr<Slot> slot);
    InstanceLocks& owner_;
    std::shared_ptr<Slot> slot_;
  };
  [[nodiscard]] StopMark MarkStopping(const std::string& id);

  // The instances an operation holds or waits for now.
  std::set<std::string> InFlight() const;

  // How many times a lock was taken (waits included), for counting work.
  std::uint64_t Taken() const;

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
    Released(InstanceLocks& owner, std::shared_ptr<Slot> slot);
    InstanceLocks& owner_;
    std::shared_ptr<Slot> slot_;
  };
  [[nodiscard]] Released Release(const std::string& id);

 private:
  // Takes `id`'s lock; with `unless_stopping`, gives up when its holder
  // stops the server.
  std::optional<Guard> Take(const std::string& id, bool unless_stopping);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // instances locked or waited for
  std::uint64_t taken_ = 0;                             // guarded by mu_
};

}  // namespace velmora::manager
