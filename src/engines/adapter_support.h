#pragma once

// Pieces that every engine adapter shares: finding an engine's executables
// folder, the port check before a start, the TCP liveness probe, launching a
// server with its output appended to a log, and the patience of a stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engines/engine_runner.h"
#include "engines/process.h"
#include "engines/progress.h"

namespace velmora::engines {

// The first folder under `base` that holds one of `names` (tested in order
// for each folder, symbolic links followed): first the `direct` folders
// (relative to `base`, "" for `base` itself), in order; then, for each
// folder entry of `base` in name order (symbolic links are not folders
// here), ENTRY/bin and ENTRY. Nothing found, or `base` cannot be listed:
// nullopt.
std::optional<std::string> FindToolFolder(const std::string& base,
                                          std::span<const std::string_view> direct,
                                          std::span<const std::string_view> names);

// "port %d out of valid range" outside 1024..65535; "port %d is already in
// use" when 127.0.0.1:port cannot be listened on right now.
Status ValidateServerPort(std::int64_t port);

// True when 127.0.0.1:port accepts a TCP connection within `timeout`.
bool TcpAnswers(std::int64_t port, std::chrono::milliseconds timeout);

// How LaunchServer words its failures.
struct LaunchTexts {
  std::string_view open_log_prefix;  // before an open failure of the log, e.g. "open log file: "
  std::string_view start_prefix;     // before a start failure, e.g. "start postgres: "
};

// Opens `log_path` for appending as a regular file of our own (created
// 0644; a link, FIFO, device or folder in its place fails the launch at
// once, "open LOG: not a regular file" after the open prefix) and starts
// `options` with standard output and standard error appended to that very
// file. A waiter thread owns a reference to the process until it exits and
// reaps it; the log is the child's alone once it runs.
Result<std::shared_ptr<Process>> LaunchServer(SpawnOptions options, const std::string& log_path,
                                              const LaunchTexts& texts);

// A tool run to completion with its output discarded; true when it exited 0.
bool RunQuietly(SpawnOptions options);

// The patience of an engine's stop of the server `pid` (0 when none is
// known): as long as the server keeps working, up to kStopCap; the stall
// limit without any work.
ServerPatience StopPatience(std::int64_t pid);

// What a stop that gave up (`end`) tells: Ok for a server that has gone,
// else an error caused by kServerStalled or kServerStillWorking.
Status StopOutcome(WaitEnd end);

// An engine's stop tool run for the server that `patience` follows: the
// tool may wait as long as that patience lasts, and is ended with its group
// when it runs out. `gave_up` tells why it was ended, if it was.
ToolRun RunStopTool(SpawnOptions options, ServerPatience& patience,
                    std::optional<WaitEnd>& gave_up);

// Ends the stored pid's server without its engine's tools: asks it alone to
// shut down with `sig` (the engine's own clean shutdown request), every
// second while it keeps working, and never kills it. Ok when it has gone or
// the pid names no server of ours; else StopOutcome's error.
Status TerminateStoredServer(std::int64_t pid, int sig);

// The same request for a stop whose engine tool could not deliver its own
// (the tool is missing, failed, or was turned away: a password the user
// set): our server `pid`, followed by `server`, is asked with `sig` at once
// and again every second, and waited for while `patience` lasts. Ok once it
// has gone; else StopOutcome's error. Never kills.
// `refused`, when given, is asked at each look whether the server has
// answered the request with a refusal to stop (it could not keep its data):
// its error then ends the wait, with the server left running.
Status ShutDownBySignal(std::int64_t pid, const ExitWatch& server, int sig,
                        ServerPatience& patience,
                        const std::function<std::optional<Error>()>& refused = {});

// Before a start, the file in which the server will write its pid (at
// `path`, in a folder of the instance's): the server opens that name itself
// and would write through a link into any file, or wait for good on a FIFO.
// Ok when nothing is there, or a regular file, which a server that is no
// more left behind and is removed (the server writes its own anew). Anything
// else fails at once naming the file, "open PATH: not a regular file", and
// is left as it is.
Status ClearStalePidFile(const std::string& path);

// USER when not empty, else USERNAME when not empty, else "root".
std::string CurrentUser();

// The lines of an engine tool's output (or of the log it wrote) that state
// an error: those with "FATAL:", "PANIC:", "ERROR:" or "[ERROR]" at their
// start or after a blank (behind a log line's time stamp), or with
// "<tool>: error:". Each without its line end and without the progress text
// ("creating subdirectories ... ") printed before it on the same line; at
// most the first `limit`.
std::vector<std::string> ErrorLines(std::string_view text, std::size_t limit = 10);

// The error of a failed tool run, its cause first. `logged` is what the
// tool wrote meanwhile to a log of its own. With error lines in the output
// or in `logged`: "<what> failed: " then those lines, one per line, then
// the run's status in parentheses. Without: "<what> failed: <status>" and,
// on the next line, the output whole, or when the tool printed nothing the
// last lines of `logged`.
Error ToolFailure(std::string_view what, const ToolRun& run, std::string_view logged = {});

// Appends `text` to the log at `path` (created 0644; only a regular file,
// never through a link nor into a FIFO). A log that cannot be written loses the text: it is kept for the
// reader, and the caller's own outcome does not depend on it.
void AppendToLog(const std::string& path, std::string_view text);

// The size of the regular file at `path` (not through a link); 0 when
// there is none.
std::uint64_t LogSize(const std::string& path);

// What the regular file at `path` holds past `offset` (from 0 when it is
// shorter than that now), at most its last `limit` bytes; empty when it
// cannot be read.
std::string LogSince(const std::string& path, std::uint64_t offset, std::size_t limit);

}  // namespace velmora::engines
