#pragma once

// Watches the servers of ours whose rows say they are starting or running,
// so that a server which ends without a stop of ours (a crash, the OOM
// killer, a kill by hand, a clean shutdown asked by someone else) is seen
// within moments instead of being shown "running" for good; and those left
// "stopping" by a stop that gave up on a long save, until they have gone. A server we launched is watched as our child, which
// tells how it ended; one taken back from an earlier run of the program
// through a descriptor that pins its process. A watch may also keep asking
// whether a server that was too slow for its start (or still loads its
// data) now answers.
//
// Each watch runs on a thread of its own that sleeps until its server ends,
// it is forgotten, or its next probe is due. The callbacks run on that
// thread and decide under the instance's lock, with Current, whether the
// watch still stands: a stop, start or delete of ours that came first has
// forgotten or replaced it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engines/engine_runner.h"
#include "engines/ownership.h"
#include "engines/process.h"
#include "manager/task_group.h"

namespace velmora::manager {

class ServerWatch {
 public:
  struct Callbacks {
    // The server `pid` of instance `id` has ended; `how` tells how when it
    // was our child.
    std::function<void(const std::string& id, std::uint64_t token, std::int64_t pid,
                       std::optional<engines::ExitStatus> how)>
        ended;
    // The probe of the watch answered for the first time, while the server
    // still ran.
    std::function<void(const std::string& id, std::uint64_t token, std::int64_t pid)> ready;
  };

  explicit ServerWatch(Callbacks callbacks);
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;
  // Closes.
  ~ServerWatch();

  // Watches the server `pid` of instance `id`, replacing any earlier watch
  // of that instance. `child` is the server when we launched it (null for
  // one taken back). With `probe`, the watch asks it, at growing intervals
  // of at most a second, until it answers, then calls `ready` once. Returns
  // the watch's token; 0 when closed (nothing is watched then).
  std::uint64_t Watch(const std::string& id, std::int64_t pid, engines::ServerProcess child,
                      std::function<bool()> probe = nullptr);

  // Ends the watch of `id`, if any, without a callback: the caller is about
  // to end the server, or has written the row itself.
  void Forget(const std::string& id);

  // True while `token` is the watch of `id`.
  bool Current(const std::string& id, std::uint64_t token);

  // Ends every watch and waits for their threads, callbacks included; no
  // watch starts afterwards.
  void Close();

 private:
  struct Entry;
  void Run(const std::string& id, const std::shared_ptr<Entry>& entry, std::int64_t pid,
           const engines::ExitWatch& server, const engines::ServerProcess& child,
           std::function<bool()> probe);

  const Callbacks callbacks_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> watches_;  // guarded by mu_
  std::uint64_t next_token_ = 0;                           // guarded by mu_
  bool closed_ = false;                                    // guarded by mu_
  TaskGroup threads_;
};

}  // namespace velmora::manager
