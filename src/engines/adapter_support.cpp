#include "engines/adapter_support.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/small_file.h"
#include "engines/files.h"
#include "engines/ownership.h"
#include "paths/paths.h"
#include "ports/tcp.h"

namespace velmora::engines {

std::optional<std::string> FindToolFolder(const std::string& base,
                                          std::span<const std::string_view> direct,
                                          std::span<const std::string_view> names) {
  auto holds = [&](const std::string& dir) {
    for (auto name : names) {
      if (Exists(paths::Join({dir, std::string(name)}))) return true;
    }
    return false;
  };
  for (auto rel : direct) {
    std::string dir = paths::Join({base, std::string(rel)});
    if (holds(dir)) return dir;
  }
  auto entries = ListFolders(base);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    std::string sub = paths::Join({base, entry});
    for (const std::string& dir : {paths::Join({sub, "bin"}), sub}) {
      if (holds(dir)) return dir;
    }
  }
  return std::nullopt;
}

Status ValidateServerPort(std::int64_t port) {
  if (port < 1024 || port > 65535) return Fail(Errorf("port {} out of valid range", port));
  if (!ports::ListenLoopback(static_cast<int>(port))) {
    return Fail(Errorf("port {} is already in use", port));
  }
  return Ok();
}

bool TcpAnswers(std::int64_t port, std::chrono::milliseconds timeout) {
  if (port < 0 || port > 65535) return false;
  return ports::DialLoopback(static_cast<int>(port), timeout).has_value();
}

Result<std::shared_ptr<Process>> LaunchServer(SpawnOptions options, const std::string& log_path,
                                              const LaunchTexts& texts) {
  // The log is opened here, so that a log that cannot be opened is told
  // apart from a server that cannot be started, and the server writes to the
  // very file that was checked: a name opened twice may meanwhile have
  // become a link or a FIFO.
  auto log = OpenOwnFile(log_path, OwnFileUse::kAppend);
  if (!log) return Fail(Wrap(texts.open_log_prefix, log.error()));
  options.output = OutputMode::kToDescriptor;
  options.output_fd = log->fd.Get();
  auto proc = Process::Spawn(options);
  if (!proc) return Fail(Wrap(texts.start_prefix, proc.error()));
  auto shared = std::make_shared<Process>(std::move(*proc));
  std::thread([shared] { (void)shared->Wait(); }).detach();
  return shared;
}

bool RunQuietly(SpawnOptions options) {
  options.output = OutputMode::kDiscard;
  auto proc = Process::Spawn(options);
  if (!proc) return false;
  auto status = proc->Wait();
  return status && status->Success();
}

ServerPatience StopPatience(std::int64_t pid) {
  return ServerPatience(pid, kStallLimit, kStopCap);
}

Status StopOutcome(WaitEnd end) {
  switch (end) {
    case WaitEnd::kExited:
      return Ok();
    case WaitEnd::kStalled:
      return Fail(Error(std::string(kServerStalled)));
    case WaitEnd::kCapped:
      return Fail(Error(std::string(kServerStillWorking)));
  }
  return Ok();
}

ToolRun RunStopTool(SpawnOptions options, ServerPatience& patience,
                    std::optional<WaitEnd>& gave_up) {
  gave_up.reset();
  return CombinedOutputWhile(
      std::move(options),
      [&] {
        gave_up = patience.Look();
        return !gave_up.has_value();
      },
      ServerPatience::kLook);
}

Status TerminateStoredServer(std::int64_t pid, int sig) {
  std::unique_ptr<ExitWatch> server = WatchEngineServer(pid);
  if (!server) return Ok();
  ServerPatience patience = StopPatience(pid);
  return ShutDownBySignal(pid, *server, sig, patience);
}

Status ShutDownBySignal(std::int64_t pid, const ExitWatch& server, int sig,
                        ServerPatience& patience,
                        const std::function<std::optional<Error>()>& refused) {
  // How often the request is repeated: a server that has only just opened
  // its port may not handle it yet (MariaDB ignores SIGTERM until its
  // signal thread runs), and a repeat during its shutdown changes nothing.
  constexpr auto kAskAgain = std::chrono::seconds(1);
  if (server.WaitExit(std::chrono::milliseconds(0))) return Ok();
  // A pid that no longer names a server of ours has nothing left to ask.
  if (!SignalEngineServerAlone(pid, sig)) return Ok();
  auto asked = std::chrono::steady_clock::now();
  for (;;) {
    if (server.WaitExit(ServerPatience::kLook)) return Ok();
    if (refused) {
      if (std::optional<Error> no = refused()) return Fail(std::move(*no));
    }
    if (std::optional<WaitEnd> end = patience.Look()) return StopOutcome(*end);
    if (std::chrono::steady_clock::now() - asked >= kAskAgain) {
      (void)SignalEngineServerAlone(pid, sig);
      asked = std::chrono::steady_clock::now();
    }
  }
}

Status ClearStalePidFile(const std::string& path) {
  auto file = OpenOwnFile(path, OwnFileUse::kRead);
  if (!file) {
    if (file.error().SysErrno() == ENOENT) return Ok();
    return Fail(file.error());
  }
  // Removed rather than left for the server to overwrite: a name shared
  // with a file elsewhere (a hard link) would carry the write there too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove", path, errno));
  }
  return Ok();
}

std::string CurrentUser() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "root";
}

namespace {

// Severity words as PostgreSQL and the MySQL family print them.
constexpr std::array<std::string_view, 4> kSeverities = {"FATAL:", "PANIC:", "ERROR:", "[ERROR]"};

// The part of `line` that states an error, when it does: from its start,
// or after the progress ("creating subdirectories ... ") that a tool
// printed before its complaint on the same line.
std::optional<std::string_view> ErrorPart(std::string_view line) {
  std::size_t at = std::string_view::npos;
  auto at_word = [&](std::size_t pos) { return pos == 0 || line[pos - 1] == ' '; };
  for (auto word : kSeverities) {
    for (auto pos = line.find(word); pos != std::string_view::npos;
         pos = line.find(word, pos + 1)) {
      if (at_word(pos)) {
        at = std::min(at, pos);
        break;
      }
    }
  }
  // "initdb: error: ...": a tool's own complaint, after the tool's name.
  constexpr std::string_view kToolError = ": error:";
  if (auto pos = line.find(kToolError); pos != std::string_view::npos && pos > 0) {
    auto space = line.rfind(' ', pos - 1);
    std::size_t name = space == std::string_view::npos ? 0 : space + 1;
    if (name < pos) at = std::min(at, name);
  }
  if (at == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kProgress = "... ";
  if (at >= kProgress.size()) {
    if (auto dots = line.rfind(kProgress, at - kProgress.size()); dots != std::string_view::npos) {
      return line.substr(dots + kProgress.size());
    }
  }
  return line;
}

// The last `count` lines of `text`, whole.
std::string_view LastLines(std::string_view text, std::size_t count) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t start = text.size();
  for (std::size_t i = 0; i < count && start > 0; ++i) {
    // The end of the line before the part kept so far.
    const std::size_t end = i == 0 ? text.size() : start - 1;
    if (end == 0) return text;
    auto nl = text.rfind('\n', end - 1);
    start = nl == std::string_view::npos ? 0 : nl + 1;
  }
  return text.substr(start);
}

}  // namespace

std::vector<std::string> ErrorLines(std::string_view text, std::size_t limit) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < limit) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (auto part = ErrorPart(line)) lines.emplace_back(*part);
  }
  return lines;
}

Error ToolFailure(std::string_view what, const ToolRun& run, std::string_view logged) {
  const Error& status = run.status.error();
  auto lines = ErrorLines(run.output);
  if (lines.empty()) lines = ErrorLines(logged);
  if (!lines.empty()) {
    std::string cause;
    for (const auto& line : lines) cause += (cause.empty() ? "" : "\n") + line;
    return Wrapf(status, "{} failed: {} ({})", what, cause, status.Text());
  }
  if (run.output.empty() && !logged.empty()) {
    return Wrapf(status, "{} failed: {}\n{}", what, status.Text(), LastLines(logged, 10));
  }
  return Wrapf(status, "{} failed: {}\n{}", what, status.Text(), run.output);
}

void AppendToLog(const std::string& path, std::string_view text) {
  if (text.empty()) return;
  auto log = OpenOwnFile(path, OwnFileUse::kAppend);
  if (!log) return;
  while (!text.empty()) {
    ssize_t n = ::write(log->fd.Get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::uint64_t LogSize(const std::string& path) {
  auto log = OpenOwnFile(path, OwnFileUse::kRead);
  return log ? log->size : 0;
}

std::string LogSince(const std::string& path, std::uint64_t offset, std::size_t limit) {
  auto log = OpenOwnFile(path, OwnFileUse::kRead);
  if (!log) return "";
  const std::uint64_t size = log->size;
  const int fd = log->fd.Get();
  if (offset > size) offset = 0;
  offset = std::max(offset, size > limit ? size - limit : 0);
  std::string text(static_cast<std::size_t>(size - offset), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pread(fd, text.data() + done, text.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

}  // namespace velmora::engines
