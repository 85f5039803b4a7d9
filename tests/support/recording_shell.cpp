/*
 * Records shell events under one mutex and lets tests block until the recorded list meets a
 * condition: each EmitEvent appends, then wakes WaitUntil through the condition variable.
 */
#include "support/recording_shell.h"

#include <stdexcept>

namespace velmora::testing {

void RecordingShell::EmitEvent(std::string_view name, nlohmann::ordered_json args) {
  std::string fail;
  {
    std::lock_guard lock(mu_);
    events_.push_back(RecordedEvent{std::string(name), std::move(args)});
    fail = fail_with_;
  }
  cv_.notify_all();
  // The failure text is copied under the lock and thrown only after notifying, so waiters see the
  // attempt even when the send throws.
  if (!fail.empty()) throw std::runtime_error(fail);
}

std::vector<RecordedEvent> RecordingShell::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingShell::Events(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RecordingShell::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const RecordedEvent& e : events_) out.push_back(e.name);
  return out;
}

void RecordingShell::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool RecordingShell::WaitUntil(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, before waiting and after each wake, so it must not call this
  // object's other members.
  return cv_.wait_for(lock, limit, [&] { return done(events_); });
}

void RecordingShell::FailSendsWith(std::string what) {
  std::lock_guard lock(mu_);
  fail_with_ = std::move(what);
}

}  // namespace velmora::testing
