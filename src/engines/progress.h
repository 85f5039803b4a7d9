#pragma once

// A server that is asked to stop may take minutes to save its data, and one
// that starts may take as long to load it; a clock cannot tell such a server
// from one that is frozen, but its work can.
//
// The processes of a server are the server and every process descended from
// it, found by following the children down from its pid (its engines' workers
// leave its group and its session, so neither says who belongs to it); a look
// reads only their files, never every process on the machine.
//
// Its work is measured above its own idle heartbeat: an idle engine wakes on
// its timers (a Redis ten times a second, a MariaDB's storage threads every
// few seconds), which moves its counters a little on every look without
// bringing it any nearer to being ready or gone. Over a window of about a
// second, a server works when
//   - a thread of any of its processes waits on the disk (state D: a flush,
//     an fsync, a write held back by a slow device), or
//   - it reads from or writes to storage a page or more, or
//   - it runs on a CPU more than a small share of one core, or
//   - it reads or writes more characters (files, pipes, sockets) than an
//     idle server's own bookkeeping does.
// Idle Redis and MariaDB servers, measured here on a loaded machine, ran
// 5-8 ms a second, read 3 KB a second (Redis reads its own /proc files), wrote
// nothing to storage and were never seen waiting on the disk; a server that
// saves, loads or checkpoints is far above each of these.
//
// A server whose work stands still for the stall limit has stalled; one that
// still works is waited for.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engines/ownership.h"

namespace velmora::engines {

// How long a server may go without any work before it counts as stalled.
inline constexpr std::chrono::seconds kStallLimit{15};
// The span over which work is measured: shorter ones would count a single
// timer's burst as work.
inline constexpr std::chrono::seconds kWorkWindow{1};
// A server works when, over the window, it runs more than this share of one
// core (idle engines: under 1 %)...
inline constexpr double kWorkCpuShare = 0.04;
// ... or reads or writes a page or more at the storage level since a look
// at least a window ago (idle engines: none; a save that holds back every
// key may fill no more than a page every second or two, and is a save all
// the same) ...
inline constexpr std::uint64_t kWorkStorageBytes = 4 * 1024;
// ... or more than this many characters a second through read and write
// calls (idle engines: about 3 KB).
inline constexpr std::uint64_t kWorkCharsPerSecond = 64 * 1024;

// The counters of the processes of a server at one look.
struct WorkSample {
  struct Counters {
    std::uint64_t cpu_ns = 0;   // time on a CPU, all its threads
    std::uint64_t chars = 0;    // characters read and written
    std::uint64_t storage = 0;  // bytes read from and written to storage
  };
  std::chrono::steady_clock::time_point at;
  std::map<std::int64_t, Counters> processes;  // by pid
  bool disk_wait = false;  // a thread of one of them in state D
};

// The processes of one server: the server `pid` and every process descended
// from it. Each is pinned once seen, so a process that outlives the server
// (reparented once its parent has gone) is still known to be one of them,
// and a later program given the same number is never taken for one.
class ServerTree {
 public:
  explicit ServerTree(std::int64_t pid);
  ServerTree(ServerTree&&) noexcept;
  ServerTree& operator=(ServerTree&&) noexcept;
  ServerTree(const ServerTree&) = delete;
  ServerTree& operator=(const ServerTree&) = delete;
  ~ServerTree();

  // Follows the children down again from the server and from every process
  // of it still alive, pinning the new ones and forgetting those that have
  // ended, and reads their counters.
  WorkSample Look();
  // The processes known and still alive (as of now).
  std::vector<std::int64_t> Alive() const;
  // True once every process known has ended (a zombie has ended).
  bool Gone() const;
  // Waits up to `limit` for every process known to end; true when they have.
  bool WaitGone(std::chrono::milliseconds limit) const;
  // Sends `sig` to every process known and still alive; how many it reached.
  int Signal(int sig) const;
  // True when the server itself was there to pin.
  bool Pinned() const;

 private:
  struct Member;
  std::int64_t pid_;
  std::vector<Member> members_;  // the server first
};

// The number of files a look has read in this process so far: a look costs
// in proportion to the server's own processes and threads, whatever else
// runs on the machine.
std::uint64_t ProcFilesRead();

// True when the work between `then` and `now` is real work by the measure
// above (`now.disk_wait` alone is work).
bool IsWork(const WorkSample& then, const WorkSample& now);

// Follows the work of the server `pid` and of its descendants.
class ProgressWatch {
 public:
  explicit ProgressWatch(std::int64_t pid);
  // Follows the processes of `tree` (those it has pinned so far, and their
  // descendants from now on).
  explicit ProgressWatch(ServerTree tree);
  // True when the server works: over the last work window (or, when asked
  // again after longer than that, since the last call), or a thread of it
  // waits on the disk now. False for a server that is gone or cannot be
  // read.
  bool Advanced();
  // The processes of the server as of the last look.
  ServerTree& Tree() { return *tree_; }

 private:
  std::unique_ptr<ServerTree> tree_;
  std::deque<WorkSample> samples_;  // oldest first; the newest is the last look
};

// The work counted so far for `pid` and its descendants: CPU nanoseconds,
// characters and storage bytes added up (the sum only serves to see change).
// 0 when nothing can be read.
std::uint64_t WorkCount(std::int64_t pid);

// How a wait on a server's end ended.
enum class WaitEnd {
  kExited,   // the server and every process of it have gone
  kStalled,  // it did no work for the whole stall limit
  kCapped,   // it still works, but the overall limit is up
};

// The patience of one wait on a server: it lasts while the server keeps
// working, up to an overall cap however busy it is.
class ServerPatience {
 public:
  ServerPatience(std::int64_t pid, std::chrono::milliseconds stall, std::chrono::milliseconds cap);
  // The same for the processes of `tree`, its patience counted from now.
  ServerPatience(ServerTree tree, std::chrono::milliseconds stall, std::chrono::milliseconds cap);
  // Looks at the server's work now: nullopt while the wait may go on, else
  // why it may not (kStalled or kCapped). Meant to be asked every few
  // hundred milliseconds.
  std::optional<WaitEnd> Look();
  // Waits for `server` to end, and then for every other process of it,
  // while the patience lasts.
  WaitEnd AwaitExit(const ExitWatch& server);
  // The processes of the server as of the last look.
  ServerTree& Tree() { return progress_.Tree(); }
  // How often a wait looks at the server's work: once a work window, as a
  // look within one tells no more, and every look reads the files of every
  // thread of the server (fifty stops waiting on saving servers would
  // otherwise cost the app a tenth of a core). The server's end is seen at
  // once all the same: every wait on it is woken by its exit.
  static constexpr std::chrono::milliseconds kLook{1000};

 private:
  using Clock = std::chrono::steady_clock;
  ProgressWatch progress_;
  std::chrono::milliseconds stall_;
  std::chrono::milliseconds cap_;
  Clock::time_point began_;
  Clock::time_point last_work_;
};

}  // namespace velmora::engines

namespace velmora::engines {

// Ends our engine server `pid` and every process of it by force: `tree`
// (the processes known to be the server's, some perhaps already left behind
// by it) is followed down again and every one found is signalled, after
// the server itself and its group. False when nothing was signalled.
bool KillServer(std::int64_t pid, ServerTree& tree);

// How a wait on a server ended by force ended.
enum class KillEnd {
  kGone,        // every process of it has gone
  kResisted,    // one is still there, not waiting on the disk, after `resist`
  kDiskWaiting, // one still waits on the disk (it ends once its write
                // returns) when the overall limit is up
};

// Waits for every process of `tree`, signalled to end by force, to go. A
// process killed while it waits on the disk goes only once the disk answers,
// however long that takes: that is waited for (up to `cap`), and only one
// that stays without waiting on the disk for `resist` has resisted the kill.
KillEnd AwaitKilled(ServerTree& tree, std::chrono::milliseconds resist,
                    std::chrono::milliseconds cap);

}  // namespace velmora::engines
