#pragma once

// Background tasks of the manager (the manifest fetch, one set-up task per
// created instance). Each runs on its own thread; the group joins every one of
// them before it is destroyed, so no task outlives the manager it works for.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::manager {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn on a new thread. Threads that have already finished are joined
  // here, so a long-lived manager does not pile up ended threads.
  void Spawn(std::function<void()> fn);

  // Blocks until every task spawned so far has ended.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under mu_
  };
  void ReapFinishedLocked();

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace velmora::manager
