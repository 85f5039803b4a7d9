#pragma once

// A child process as a move-only handle that owns its child: whatever happens
// to the handle, the child ends up reaped. A handle destroyed while its child
// still runs kills the child's whole process group first, so no engine server
// or helper outlives the object that started it.
//
//   auto proc = Process::Spawn({.path = "/e/bin/postgres", .args = {"-D", dir},
//                               .output = OutputMode::kAppendToFile,
//                               .output_path = log});
//   if (!proc) return Fail(Wrap("start postgres: ", proc.error()));
//
// Thread safety: one thread may block in Wait() while others call
// Signal/SignalGroup/Poll/WaitFor on the same handle. A signal never reaches
// a recycled process id: the child is reaped only under the handle's lock,
// and signals are sent under the same lock. Moving or destroying a handle
// while another thread uses it is not allowed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::engines {

// Where the child's standard output and standard error go. Standard input is
// always /dev/null (or SpawnOptions::input), kInherit included.
enum class OutputMode {
  kInherit,        // the application's own output and error
  kCollect,        // both into one buffer, read with Process::Output()
  kCollectStdout,  // standard output into the buffer, standard error to /dev/null
  kAppendToFile,   // both appended to SpawnOptions::output_path, a regular file
                   // (created 0644; a link, FIFO or device there is refused)
  kToDescriptor,   // both to SpawnOptions::output_fd, which stays the caller's
  kDiscard,        // both to /dev/null
};

enum class ProcessGroup {
  kOwn,     // the child leads a new process group whose id is its pid
  kParent,  // the child stays in the application's group
};

struct SpawnOptions {
  // The executable. A path containing "/" is used as given; a bare name is
  // looked up on the application's own PATH.
  std::string path;
  // Arguments after argv[0] (argv[0] is `path`).
  std::vector<std::string> args;
  // The child's whole environment as NAME=value entries; when a name occurs
  // twice the last entry wins. nullopt: the application's own environment.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty: the application's.
  std::string working_dir;
  OutputMode output = OutputMode::kInherit;
  // When set (and output is not kInherit), the child reads these bytes on
  // its standard input, then end of file.
  std::optional<std::string> input;
  std::string output_path;  // for kAppendToFile
  int output_fd = -1;       // for kToDescriptor: the child gets a copy of it
  ProcessGroup process_group = ProcessGroup::kOwn;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code when it exited, else -1
  int signal = 0;  // the signal that killed it, else 0

  bool Exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: terminated", ...
  std::string Text() const;
};

class Process {
 public:
  // Starts the child and returns once it has exec'd the program. Every
  // descriptor other than the chosen standard streams is closed in the
  // child. Failures before the program runs come back as errors:
  // "fork/exec /e/bin/x: no such file or directory",
  // "chdir /w: no such file or directory", "open /log: permission denied".
  static Result<Process> Spawn(const SpawnOptions& options);

  Process();  // an empty handle (no child)
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is killed with its group (SIGKILL) and reaped.
  ~Process();

  bool Valid() const;  // holds a child (running or finished)
  pid_t Pid() const;   // 0 for an empty handle; stays set after the child ends

  // Blocks until the child ends, reaps it and returns how it ended. Once the
  // child is reaped every call returns the same status at once.
  Result<ExitStatus> Wait();
  // Like Wait, but gives up after `limit`: nullopt when the child still runs.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds limit);
  // Never blocks: the status when the child has ended (reaping it), else nullopt.
  Result<std::optional<ExitStatus>> Poll();

  // Sends `sig` to the child, or to its whole process group. Both fail with
  // "process already finished" once the child has been reaped, and
  // SignalGroup fails for a child started with ProcessGroup::kParent.
  Status Signal(int sig);
  Status SignalGroup(int sig);

  // With OutputMode::kCollect: everything the child wrote to standard output
  // and standard error, interleaved as written (kCollectStdout: standard
  // output only). Complete once Wait, WaitFor
  // or Poll has returned a status; empty before that. Output written after
  // the child ended by descendants still holding the streams is not kept.
  const std::string& Output() const;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The outcome of running a tool to completion.
struct ToolRun {
  std::string output;  // standard output and standard error together
  // Ok when the tool started and exited with status 0; otherwise the start
  // error, "exit status N" for a non-zero exit, or "signal: killed" & co.
  Status status;
  // CombinedOutputWithin and CombinedOutputWhile only: the tool was killed
  // when its time ran out.
  bool timed_out = false;

  bool Ok() const { return status.has_value(); }
};

// Runs a tool with OutputMode::kCollect (whatever `options.output` says) and
// waits for it without a time limit.
ToolRun CombinedOutput(SpawnOptions options);

// The same with an end: a tool still running after `limit` is killed with
// its process group, and the run fails with "timed out after N ms" (its
// output so far kept). For tools that talk to a server, which may never
// answer.
ToolRun CombinedOutputWithin(SpawnOptions options, std::chrono::milliseconds limit);

// The same with an end decided as it goes: `go_on` is asked every `look`
// while the tool runs (on another thread), and the tool is killed with its
// group once it answers false; the run then fails with "ended before it
// finished".
ToolRun CombinedOutputWhile(SpawnOptions options, const std::function<bool()>& go_on,
                            std::chrono::milliseconds look);

}  // namespace velmora::engines
