/*
 * Starts a program with posix_spawnp so that it outlives this process. It builds a null-terminated
 * argv over the caller's strings and sets spawn attributes and file actions inside a scoped
 * holder. After spawning, it leaves a detached thread behind whose only job is to reap the child.
 */
#include "updater/spawn_detached.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

// The current process environment, handed on unchanged to the child.
extern char** environ;

namespace velmora::updater {
namespace {

// Pairs each posix_spawn init with its destroy. Copying is deleted so that each handle is
// destroyed exactly once.
struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error("spawn: no program"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers point into the caller's strings, which outlive the posix_spawnp call. The
  // const_cast only meets the char* const[] signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnAttr s;
  // SETSID puts the child in a new session. SETSIGMASK, given an empty set, unblocks every signal.
  // SETSIGDEF, given the full set, resets every signal disposition to its default in the child.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&s.attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A glibc extension that closes every descriptor from 3 upward in the child.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  pid_t pid = 0;
  int err = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
  if (err != 0) return Fail(Error::FromErrno("exec", argv[0], err));
  std::thread([pid] {
    int status = 0;
    // Only EINTR retries the wait; any other waitpid failure ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace velmora::updater
