#include "manager/task_group.h"

#include <vector>

#include "base/diag.h"

namespace velmora::manager {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ReapFinishedLocked();
  auto done = std::make_shared<bool>(false);
  tasks_.push_back(Task{std::thread([this, done, fn = std::move(fn)] {
                          // An exception leaving the thread would end the
                          // whole program; it is logged and the task ends.
                          RunReportingExceptions("background task", fn);
                          std::lock_guard inner(mu_);
                          *done = true;
                        }),
                        done});
}

void TaskGroup::ReapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();  // it has left fn and only releases the lock now
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    // A task may spawn further tasks while we join; the loop picks them up.
    for (Task& t : batch) t.thread.join();
  }
}

}  // namespace velmora::manager
