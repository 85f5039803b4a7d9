#include "shell/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace velmora::shell {

namespace {

struct Queue {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
};

// Never destroyed: threads may still post while the process exits.
Queue& TheQueue() {
  static Queue* queue = new Queue;
  return *queue;
}

gboolean Drain(gpointer) {
  Queue& q = TheQueue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.tasks);
    q.scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace

void PostToMainLoop(std::function<void()> task) {
  Queue& q = TheQueue();
  std::lock_guard lock(q.mu);
  q.tasks.push_back(std::move(task));
  if (!q.scheduled) {
    q.scheduled = true;
    // Default priority, ahead of redraws: a reply should not wait for paint.
    g_idle_add_full(G_PRIORITY_DEFAULT, Drain, nullptr, nullptr);
  }
}

}  // namespace velmora::shell
