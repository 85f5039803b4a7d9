#pragma once

// A server that is asked to stop may take minutes to save its data, and one
// that starts may take as long to load it; a clock cannot tell such a server
// from one that is frozen, but its work can. The work of a server is what the
// system counts for its whole process group: CPU time and bytes read and
// written. A server whose counts still move is busy and is waited for; only
// one whose counts stand still for a while has stalled.

#include <chrono>
#include <cstdint>
#include <optional>

#include "engines/ownership.h"

namespace velmora::engines {

// How long a server may go without any work before it counts as stalled.
inline constexpr std::chrono::seconds kStallLimit{15};

// Follows the work of the server `pid` (with its group, when it leads one).
class ProgressWatch {
 public:
  explicit ProgressWatch(std::int64_t pid);
  // True when the server has done any work since the watch was made or since
  // the last call; false for a server that is gone or cannot be read.
  bool Advanced();

 private:
  std::int64_t pid_;
  std::uint64_t last_;
};

// The work counted so far for `pid` and the processes of its group: CPU
// ticks, characters read and written and bytes read from and written to
// storage, added up (the sum only serves to see change). 0 when nothing can
// be read.
std::uint64_t WorkCount(std::int64_t pid);

// How a wait on a server's end ended.
enum class WaitEnd {
  kExited,   // the server has gone
  kStalled,  // it did no work for the whole stall limit
  kCapped,   // it still works, but the overall limit is up
};

// The patience of one wait on a server: it lasts while the server keeps
// working, up to an overall cap however busy it is.
class ServerPatience {
 public:
  ServerPatience(std::int64_t pid, std::chrono::milliseconds stall, std::chrono::milliseconds cap);
  // Looks at the server's work now: nullopt while the wait may go on, else
  // why it may not (kStalled or kCapped). Meant to be asked every few
  // hundred milliseconds.
  std::optional<WaitEnd> Look();
  // Waits for `server` to end while the patience lasts.
  WaitEnd AwaitExit(const ExitWatch& server);
  // How often a wait looks at the server's work.
  static constexpr std::chrono::milliseconds kLook{250};

 private:
  using Clock = std::chrono::steady_clock;
  ProgressWatch progress_;
  std::chrono::milliseconds stall_;
  std::chrono::milliseconds cap_;
  Clock::time_point began_;
  Clock::time_point last_work_;
};

}  // namespace velmora::engines
