#include "engines/adapter_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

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
  // The log is opened here first so that a log that cannot be opened is told
  // apart from a server that cannot be started.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Wrap(texts.open_log_prefix, Error::FromErrno("open", log_path, errno)));
  options.output = OutputMode::kAppendToFile;
  options.output_path = log_path;
  auto proc = Process::Spawn(options);
  ::close(fd);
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

bool KillStoredServer(std::int64_t pid) { return SignalEngineServer(pid, SIGKILL); }

bool TerminateStoredServer(std::int64_t pid, int sig,
                           std::chrono::steady_clock::time_point deadline) {
  // How long a killed server may take to be gone.
  constexpr auto kKillWait = std::chrono::seconds(2);
  // How often the request is repeated: a server that has only just opened
  // its port may not handle it yet (MariaDB ignores SIGTERM until its
  // signal thread runs), and a repeat during its shutdown changes nothing.
  constexpr auto kAskAgain = std::chrono::seconds(1);
  std::unique_ptr<ExitWatch> server = WatchEngineServer(pid);
  if (!server || !SignalEngineServerAlone(pid, sig)) return false;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (server->WaitExit(std::min<std::chrono::milliseconds>(left, kAskAgain))) return true;
    (void)SignalEngineServerAlone(pid, sig);
  }
  KillStoredServer(pid);
  (void)server->WaitExit(kKillWait);
  return true;
}

std::string CurrentUser() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "root";
}

}  // namespace velmora::engines
