#pragma once

// A shell context for tests: keeps every event it is sent, name and JSON
// arguments, in the order the sends arrived. Safe to use from many threads.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/shell_context.h"

namespace velmora::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json args;  // always an array
};

class RecordingShell : public manager::ShellContext {
 public:
  void EmitEvent(std::string_view name, nlohmann::ordered_json args) override;

  // A copy of everything received so far.
  std::vector<RecordedEvent> Events() const;
  // Only the events of one name, in order.
  std::vector<RecordedEvent> Events(std::string_view name) const;
  // Event names only, in order.
  std::vector<std::string> Names() const;
  void Clear();

  // Blocks until `done` holds for the recorded events or `limit` has passed;
  // returns whether it held.
  bool WaitUntil(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // From now on every send throws this text (after being recorded as an
  // attempt), as a shell whose page went away might.
  void FailSendsWith(std::string what);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::string fail_with_;
};

}  // namespace velmora::testing
