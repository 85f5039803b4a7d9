#pragma once

// Test doubles for the manager: a scripted engine adapter, a clock that only
// moves when slept on, and a scripted engine download.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engines/engine_runner.h"
#include "engines/ownership.h"
#include "engines/process.h"
#include "manager/clock.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "support/engine_sandbox.h"

namespace velmora::manager::testing {

class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(std::chrono::milliseconds d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      slept_ += d;
      sleeps_.push_back(d);
      hook = on_sleep_;
    }
    if (hook) hook();
  }
  // Runs after every sleep, for what real time would have brought meanwhile.
  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  std::chrono::milliseconds Slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }
  // Every sleep so far, in order.
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::hours(1000)};
  std::chrono::milliseconds slept_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
};

// A copy of /bin/sleep inside the engines folder, so processes started from it
// pass the engines' ownership check like a real server would.
inline std::string EngineSleepBinary() {
  std::string dir = paths::Join({paths::EnginesRoot(), "fake-1", "bin"});
  std::filesystem::create_directories(dir);
  std::string bin = paths::Join({dir, "sleep"});
  if (!std::filesystem::exists(bin)) std::filesystem::copy_file("/bin/sleep", bin);
  return bin;
}

// A sleeper from `binary`. With `folder` it is started through a link in
// that folder, so its command line names the folder as a server's names its
// instance's configuration folder.
inline std::shared_ptr<engines::Process> SpawnSleeper(const std::string& binary,
                                                      const std::string& folder = "") {
  engines::SpawnOptions o;
  o.path = binary;
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    o.path = folder + "/server";
    std::filesystem::remove(o.path, ec);
    std::filesystem::create_symlink(binary, o.path, ec);
    if (ec) return nullptr;
  }
  o.args = {"60"};
  o.output = engines::OutputMode::kDiscard;
  auto p = engines::Process::Spawn(o);
  if (!p) return nullptr;
  // Handed out only once ownership checks can see whose server it is.
  if (!velmora::testing::WaitShowsCommandLine(p->Pid(), o.path)) return nullptr;
  return std::make_shared<engines::Process>(std::move(*p));
}

inline bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(0); it is gone for our purposes.
  std::error_code ec;
  std::string stat;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  stat.assign(buf, n);
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Holds a thread at one point until the test opens it.
class Gate {
 public:
  // Run by the held thread: reports its arrival, then waits for Open.
  void Pass() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // False when no thread arrived within the limit.
  bool WaitArrived(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// An adapter whose every answer is set by the test. Thread-safe.
class FakeRunner final : public EngineRunner {
 public:
  explicit FakeRunner(std::string type) : type_(std::move(type)) {}

  // --- knobs
  void SetInstalled(bool v) {
    Set([&] { installed_ = v; });
  }
  void SetRunning(bool v) {
    Set([&] {
      running_ = v;
      running_fn_ = nullptr;
    });
  }
  // Answer of IsRunning by call number (1-based) and record.
  void SetRunningFn(std::function<bool(int call, const domain::Instance&)> fn) {
    Set([&] { running_fn_ = std::move(fn); });
  }
  void SetInitResult(Status s) {
    Set([&] { init_ = std::move(s); });
  }
  // Initialize runs this instead (for work that writes or blocks).
  void SetInitFn(std::function<Status(const domain::Instance&)> fn) {
    Set([&] { init_fn_ = std::move(fn); });
  }
  // WriteConfig runs this (after counting the call).
  void SetWriteConfigFn(std::function<Status(const domain::Instance&)> fn) {
    Set([&] { write_config_fn_ = std::move(fn); });
  }
  // Start launches a server that appends `log_line` to server.log in the
  // instance's log folder and exits with `code`; Start returns once it has.
  void SetServerExits(int code, std::string log_line) {
    Set([&] {
      exit_code_ = code;
      exit_log_ = std::move(log_line);
    });
  }
  void SetStartResult(Status s) {
    Set([&] { start_ = std::move(s); });
  }
  void SetStopResult(Status s) {
    Set([&] { stop_ = std::move(s); });
  }
  // Probe answers this instead of IsRunning's yes or no.
  void SetProbeFn(std::function<engines::Readiness(const domain::Instance&)> fn) {
    Set([&] { probe_fn_ = std::move(fn); });
  }
  void SetStopFn(std::function<Status(const domain::Instance&)> fn) {
    Set([&] { stop_fn_ = std::move(fn); });
  }
  void SetPortResult(Status s) {
    Set([&] { port_ = std::move(s); });
  }
  // ValidatePort runs this instead (for a start held after it read its row).
  void SetPortFn(std::function<Status(std::int64_t)> fn) {
    Set([&] { port_fn_ = std::move(fn); });
  }
  void SetVersions(Result<std::vector<std::string>> v) {
    Set([&] { versions_ = std::move(v); });
  }
  // Runs after Start has launched its server, outside the adapter's lock.
  void SetStartedFn(std::function<void(const domain::Instance&)> fn) {
    Set([&] { started_fn_ = std::move(fn); });
  }
  // Start launches this binary (default: a sleeper inside the engines folder).
  void SetServerBinary(std::string path) {
    Set([&] { server_binary_ = std::move(path); });
  }
  // The pid the server on the port gives of itself (default: none).
  void SetReportedPid(std::optional<std::int64_t> pid) {
    Set([&] { reported_pid_ = pid; });
  }

  // --- observations
  int Calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  std::shared_ptr<engines::Process> LastServer() const {
    std::lock_guard lock(mu_);
    return servers_.empty() ? nullptr : servers_.back();
  }

  // --- the contract
  Result<std::vector<std::string>> AvailableVersions() const override {
    std::lock_guard lock(mu_);
    ++calls_["AvailableVersions"];
    return versions_;
  }
  domain::ConnectionDetails ConnectionDetails(const domain::Instance& inst) const override {
    std::lock_guard lock(mu_);
    ++calls_["ConnectionDetails"];
    domain::ConnectionDetails d;
    d.host = "127.0.0.1";
    d.port = inst.port;
    d.uri = "fake://" + inst.name;
    return d;
  }
  Result<std::string> EngineBinPath(const std::string& version) const override {
    std::lock_guard lock(mu_);
    ++calls_["EngineBinPath"];
    if (!installed_) return Fail(Errorf("{} {} binaries not found", type_, version));
    return std::string("/fake/bin");
  }
  Status Initialize(const domain::Instance& inst) const override {
    std::function<Status(const domain::Instance&)> fn;
    Status result;
    {
      std::lock_guard lock(mu_);
      ++calls_["Initialize"];
      fn = init_fn_;
      result = init_;
    }
    return fn ? fn(inst) : result;
  }
  bool IsRunning(const domain::Instance& inst) const override {
    std::function<bool(int, const domain::Instance&)> fn;
    int call;
    bool running;
    {
      std::lock_guard lock(mu_);
      call = ++calls_["IsRunning"];
      fn = running_fn_;
      running = running_;
    }
    return fn ? fn(call, inst) : running;
  }
  Result<ServerProcess> Start(const domain::Instance& inst) const override {
    auto started = Launch(inst);
    std::function<void(const domain::Instance&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = started_fn_;
    }
    if (started && fn) fn(inst);
    return started;
  }
  Result<ServerProcess> Launch(const domain::Instance& inst) const {
    std::lock_guard lock(mu_);
    ++calls_["Start"];
    if (!start_) return Fail(start_.error());
    std::shared_ptr<engines::Process> p;
    if (exit_code_) {
      engines::SpawnOptions o;
      o.path = "/bin/sh";
      o.args = {"-c",
                "printf '%s\\n' \"$1\" >> \"$2\"; exit \"$3\"",
                "sh",
                exit_log_,
                inst.log_dir + "/server.log",
                std::to_string(*exit_code_)};
      o.output = engines::OutputMode::kDiscard;
      auto spawned = engines::Process::Spawn(o);
      if (!spawned) return Fail(spawned.error());
      (void)spawned->Wait();
      p = std::make_shared<engines::Process>(std::move(*spawned));
    } else {
      p = SpawnSleeper(server_binary_.empty() ? EngineSleepBinary() : server_binary_,
                       inst.config_dir);
    }
    if (!p) return Fail(Error("fake: cannot spawn"));
    servers_.push_back(p);
    return p;
  }
  Status Stop(const domain::Instance& inst) const override {
    std::function<Status(const domain::Instance&)> fn;
    Status result;
    {
      std::lock_guard lock(mu_);
      ++calls_["Stop"];
      fn = stop_fn_;
      result = stop_;
    }
    Status s = fn ? fn(inst) : result;
    // A stop that succeeds has ended the server, as a real one has.
    if (s) engines::SignalEngineServer(inst.pid, SIGKILL);
    return s;
  }
  // Where the real engines keep theirs, so that pid files planted by a test
  // are read as the manager reads a real server's.
  std::string PidFilePath(const domain::Instance& inst) const override {
    if (type_ == "postgresql") return paths::Join({inst.data_dir, "postmaster.pid"});
    if (type_ == "mysql") return paths::Join({inst.run_dir, "mysqld.pid"});
    if (type_ == "mariadb") return paths::Join({inst.run_dir, "mariadbd.pid"});
    return {};
  }
  std::optional<std::int64_t> ReportedServerPid(const domain::Instance&) const override {
    std::lock_guard lock(mu_);
    return reported_pid_;
  }
  engines::Readiness Probe(const domain::Instance& inst) const override {
    std::function<engines::Readiness(const domain::Instance&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = probe_fn_;
    }
    if (fn) return fn(inst);
    return IsRunning(inst) ? engines::Readiness::kReady : engines::Readiness::kDown;
  }
  domain::EngineType Type() const override { return type_; }
  Status ValidatePort(std::int64_t port) const override {
    std::function<Status(std::int64_t)> fn;
    Status result;
    {
      std::lock_guard lock(mu_);
      ++calls_["ValidatePort"];
      fn = port_fn_;
      result = port_;
    }
    return fn ? fn(port) : result;
  }
  Status WriteConfig(const domain::Instance& inst) const override {
    std::function<Status(const domain::Instance&)> fn;
    {
      std::lock_guard lock(mu_);
      ++calls_["WriteConfig"];
      fn = write_config_fn_;
    }
    return fn ? fn(inst) : Ok();
  }

 private:
  template <typename F>
  void Set(F f) {
    std::lock_guard lock(mu_);
    f();
  }

  const std::string type_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> calls_;
  mutable std::vector<std::shared_ptr<engines::Process>> servers_;
  bool installed_ = true;
  bool running_ = false;
  std::function<bool(int, const domain::Instance&)> running_fn_;
  Status init_ = Ok();
  std::function<Status(const domain::Instance&)> init_fn_;
  std::function<Status(const domain::Instance&)> write_config_fn_;
  std::optional<int> exit_code_;
  std::string exit_log_;
  Status start_ = Ok();
  Status stop_ = Ok();
  std::function<Status(const domain::Instance&)> stop_fn_;
  std::function<engines::Readiness(const domain::Instance&)> probe_fn_;
  Status port_ = Ok();
  std::function<Status(std::int64_t)> port_fn_;
  Result<std::vector<std::string>> versions_ = std::vector<std::string>{};
  std::string server_binary_;
  std::function<void(const domain::Instance&)> started_fn_;
  std::optional<std::int64_t> reported_pid_;
};

}  // namespace velmora::manager::testing
