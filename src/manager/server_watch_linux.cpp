#include "manager/server_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/diag.h"
#include "engines/ownership.h"

namespace velmora::manager {
namespace {

using namespace std::chrono_literals;

// A slow server is asked soon after its start ran out of time, then less
// often; once a second at most, so the row follows it within two.
constexpr auto kFirstProbe = 100ms;
constexpr auto kLongestProbe = 1000ms;

}  // namespace

// One watch: its token, and the descriptor that wakes its thread when it
// is forgotten.
struct ServerWatch::Entry {
  explicit Entry(std::uint64_t t) : token(t), wake(::eventfd(0, EFD_CLOEXEC)) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    if (wake >= 0) ::close(wake);
  }
  void Cancel() const {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake, &one, sizeof one);
    (void)ignored;
  }
  const std::uint64_t token;
  const int wake;
};

ServerWatch::ServerWatch(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

ServerWatch::~ServerWatch() { Close(); }

std::uint64_t ServerWatch::Watch(const std::string& id, std::int64_t pid,
                                 engines::ServerProcess child, std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  if (closed_ || pid <= 0) return 0;
  auto entry = std::make_shared<Entry>(++next_token_);
  if (entry->wake < 0) {
    WriteDiagnostic(fmt::format("WARN: cannot watch the server of instance {}: eventfd: {}\n", id,
                                Error::FromErrno("eventfd", "", errno).Text()));
    return 0;
  }
  if (auto it = watches_.find(id); it != watches_.end()) it->second->Cancel();
  watches_[id] = entry;
  // Pinned at once: the caller has just made sure that the number is its
  // server's, and a later pin could catch a process that took it over.
  auto server = std::make_shared<const engines::ExitWatch>(pid);
  // Spawned under the lock, so Close never misses a thread.
  threads_.Spawn([this, id, entry, pid, server, child = std::move(child),
                  probe = std::move(probe)] { Run(id, entry, pid, *server, child, probe); });
  return entry->token;
}

void ServerWatch::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second->Cancel();
  watches_.erase(it);
}

bool ServerWatch::Current(const std::string& id, std::uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(id);
  return it != watches_.end() && it->second->token == token;
}

void ServerWatch::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, entry] : watches_) entry->Cancel();
    watches_.clear();
  }
  threads_.Wait();
}

void ServerWatch::Run(const std::string& id, const std::shared_ptr<Entry>& entry, std::int64_t pid,
                      const engines::ExitWatch& server, const engines::ServerProcess& child,
                      std::function<bool()> probe) {
  bool ended = !server.Pinned();
  // Our child is reaped by its launcher's waiter: once that has happened its
  // number may belong to another process, so the pin counts only when the
  // child had not ended yet after it was made.
  if (child) {
    auto polled = child->Poll();
    if (!polled || polled->has_value()) ended = true;
  }
  auto pause = std::chrono::milliseconds(kFirstProbe);
  while (!ended) {
    pollfd fds[2] = {{server.Fd(), POLLIN, 0}, {entry->wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, probe ? static_cast<int>(pause.count()) : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      WriteDiagnostic(fmt::format("WARN: watch of the server of instance {} ended: {}\n", id,
                                  Error::FromErrno("poll", "", errno).Text()));
      return;
    }
    if (fds[1].revents != 0) return;  // forgotten
    if (fds[0].revents != 0) break;   // the server has ended
    if (n == 0 && probe) {
      // An answer counts only from a server that still runs after it.
      if (probe() && !server.WaitExit(0ms)) {
        probe = nullptr;
        if (callbacks_.ready) callbacks_.ready(id, entry->token, pid);
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(kLongestProbe));
    }
  }
  std::optional<engines::ExitStatus> how;
  if (child) {
    // Its waiter reaps it at once now; this only collects the status.
    if (auto status = child->Wait(); status) how = *status;
  }
  if (callbacks_.ended) callbacks_.ended(id, entry->token, pid, how);
}

}  // namespace velmora::manager
