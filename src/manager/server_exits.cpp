// What the manager does when a watched server of ours ends without a stop of
// ours, or a start that ran out of time comes good after all: the row follows
// the process, under the instance's lock like every other change of it.

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/diag.h"
#include "manager/manager.h"
#include "manager/pid_file.h"

namespace velmora::manager {
namespace {

// How the server ended, in the words the user reads beside its row.
std::string ExitReason(const std::optional<engines::ExitStatus>& how) {
  if (!how) return "server exited unexpectedly; see its log";
  if (how->signal != 0) {
    return fmt::format("server exited unexpectedly (signal {}); see its log", how->signal);
  }
  return fmt::format("server exited unexpectedly (exit status {}); see its log", how->code);
}

// For a server taken back from an earlier run, whose exit status nobody can
// read: engines remove their pid file as the last step of a clean shutdown,
// and leave it behind when they crash or are killed. Only a server that was
// seen to have written one (`named`) tells anything by its absence: one
// started before its configuration named a pid file never had one, and a
// crash of it leaves none either.
bool CleanEndWithoutStatus(const std::string& pid_file, bool named) {
  if (pid_file.empty() || !named) return false;
  struct stat st {};
  return ::lstat(pid_file.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void Manager::NotePidFile(const domain::Instance& inst, int64_t pid) {
  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  const bool named = runner && PidFromPidFile(runner->PidFilePath(inst)) == pid;
  std::lock_guard lock(pid_file_mu_);
  if (named) {
    named_by_pid_file_[inst.id] = pid;
  } else if (auto it = named_by_pid_file_.find(inst.id);
             it != named_by_pid_file_.end() && it->second != pid) {
    named_by_pid_file_.erase(it);
  }
}

void Manager::WatchServer(const domain::Instance& inst, int64_t pid, ServerProcess child,
                          bool until_ready) {
  std::function<bool()> probe;
  if (until_ready) {
    if (std::shared_ptr<EngineRunner> runner = Runner(inst.engine)) {
      probe = [runner, inst] { return runner->IsRunning(inst); };
    }
  }
  // Looked at before the watch begins, which may end at once: a server
  // writes its pid file early in its start, before it answers.
  NotePidFile(inst, pid);
  (void)watch_.Watch(inst.id, pid, std::move(child), std::move(probe));
}

void Manager::ServerEnded(const std::string& id, std::uint64_t token, int64_t pid,
                          std::optional<engines::ExitStatus> how) {
  auto guard = op_locks_.Lock(id);
  // A stop, start or delete of ours that came first has forgotten or
  // replaced the watch, and wrote the row itself.
  if (!watch_.Current(id, token)) return;
  watch_.Forget(id);
  auto got = store_->GetInstance(id);
  if (!got) return;
  const domain::Instance& inst = *got;
  // A row that another session of the program has moved on is left to it.
  const bool watched_status = inst.status == "starting" || inst.status == "running" ||
                              inst.status == "error" || inst.status == "stopping";
  if (!watched_status || inst.pid != pid) return;
  // A server that was asked to stop, or that shut down cleanly on someone
  // else's request (its engine's own stop tool run by hand), has stopped;
  // only any other end is a failure.
  std::shared_ptr<EngineRunner> runner = Runner(inst.engine);
  bool named = false;
  {
    std::lock_guard lock(pid_file_mu_);
    auto it = named_by_pid_file_.find(id);
    named = it != named_by_pid_file_.end() && it->second == pid;
    if (it != named_by_pid_file_.end()) named_by_pid_file_.erase(it);
  }
  // Once the app quits it has asked every server to stop.
  const bool clean =
      inst.status == "stopping" || refusing_starts_.load() || (how && how->signal == 0 && how->code == 0) ||
      (!how && runner && CleanEndWithoutStatus(runner->PidFilePath(inst), named));
  if (clean) {
    if (Status saved = SetStatus(id, "stopped", 0); !saved) {
      WriteDiagnostic(fmt::format("ERROR: instance {} ({}): {}\n", inst.name, inst.engine,
                                  saved.error().Text()));
    }
    return;
  }
  const std::string reason = ExitReason(how);
  WriteDiagnostic(fmt::format("ERROR: instance {} ({}): {}\n", inst.name, inst.engine, reason));
  // A row already in "error" (a start that ran out of time) keeps it; it
  // only loses the pid of a server that is gone.
  Status saved = inst.status == "error" ? SaveStatus(id, "error", 0) : SetStatus(id, "error", 0);
  if (!saved) {
    WriteDiagnostic(
        fmt::format("ERROR: instance {} ({}): {}\n", inst.name, inst.engine, saved.error().Text()));
  }
  Emit("instance:error", nlohmann::ordered_json::array({id, reason}));
}

void Manager::ServerReady(const std::string& id, std::uint64_t token, int64_t pid) {
  auto guard = op_locks_.Lock(id);
  if (!watch_.Current(id, token)) return;
  auto got = store_->GetInstance(id);
  if (!got || (got->status != "error" && got->status != "starting") || got->pid != pid) return;
  // A server still loading when its watch began may have written its pid
  // file since.
  NotePidFile(*got, pid);
  // The watch goes on, now for the server's end alone.
  (void)SetStatus(id, "running", pid);
}

}  // namespace velmora::manager
