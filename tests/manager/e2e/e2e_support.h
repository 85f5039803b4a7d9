#pragma once

// Helpers for the manager's tests on real engines.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engines/command.h"
#include "engines/process.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "support/engine_sandbox.h"
#include "support/enginedist.h"
#include "support/free_port.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::manager::testing {

template <typename T>
std::optional<T> ToOptional(Result<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Process ids whose executable lies under `dir` (resolved), this one excluded.
inline std::vector<pid_t> ProcessesUnder(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  std::string root = std::filesystem::weakly_canonical(dir, ec).string() + "/";
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec2).string();
    if (ec2) continue;
    if (exe.starts_with(root)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Kills every process under the engines folder: the last line of defence so a
// failing test leaves nothing running.
inline void KillEnginesUnder(const std::string& dir) {
  for (pid_t pid : ProcessesUnder(dir)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

// Runs a client tool from the engine's own bin folder; its output and status.
inline engines::ToolRun RunClient(const std::string& bin_dir, const std::string& tool,
                                  std::vector<std::string> args) {
  return engines::CombinedOutput(
      engines::Command(bin_dir, paths::Join({bin_dir, tool}), std::move(args)));
}

// Where the engine's clients for `inst` lie.
inline std::string BinDir(const domain::Instance& inst) {
  auto dir = DefaultRegistry().at(inst.engine)->EngineBinPath(inst.version);
  EXPECT_TRUE(dir) << dir.error().Text();
  return dir ? *dir : std::string();
}

// Starts `id` through `m` and waits until its server is ready (StartReady),
// or judges a start already made the same way (StartCounts). The manager
// gives a start 15 s, then reports the instance as not ready (or, when the
// server is busy, as still loading its data) and leaves the row with the
// server's pid while the server goes on starting; on a heavily loaded
// machine a sound start can take longer than that. Such a
// start counts once that same server answers (within a bound for a loaded
// machine): a second start then takes it back, as Start does with an
// answering server of ours, and must launch none. Any other failure, a
// server that exits meanwhile and one that never answers fail.
inline ::testing::AssertionResult StartCounts(Manager& m, const std::string& id,
                                              const Status& started) {
  if (started) return ::testing::AssertionSuccess();
  const std::string text = started.error().Text();
  if (!text.ends_with("did not become ready within timeout") &&
      !text.ends_with("is still loading its data and will be running once it is ready")) {
    return ::testing::AssertionFailure() << text;
  }
  std::optional<domain::Instance> row = ToOptional(m.GetInstance(id));
  if (!row || row->pid <= 0) {
    return ::testing::AssertionFailure() << text << "; the row keeps no server";
  }
  const Registry runners = DefaultRegistry();
  auto runner = runners.find(row->engine);
  if (runner == runners.end()) return ::testing::AssertionFailure() << text << "; no adapter";
  const pid_t pid = static_cast<pid_t>(row->pid);
  const auto began = std::chrono::steady_clock::now();
  velmora::testing::WaitUntil(
      [&] { return runner->second->IsRunning(*row) || !velmora::testing::Alive(pid); },
      velmora::testing::kServerReadyLimit);
  if (!runner->second->IsRunning(*row)) {
    return ::testing::AssertionFailure()
           << text << "; its server " << pid
           << (velmora::testing::Alive(pid) ? " never answered" : " exited");
  }
  std::cerr << row->name << ": the server answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
                   .count()
            << " ms after the manager's wait for it ran out\n";
  if (Status again = m.StartInstance(id); !again) {
    return ::testing::AssertionFailure() << text << "; then " << again.error().Text();
  }
  std::optional<domain::Instance> now = ToOptional(m.GetInstance(id));
  if (!now || now->status != "running" || now->pid != row->pid) {
    return ::testing::AssertionFailure()
           << text << "; then the row is " << (now ? now->status : "gone") << " with pid "
           << (now ? now->pid : 0) << ", not running with " << row->pid;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult StartReady(Manager& m, const std::string& id) {
  return StartCounts(m, id, m.StartInstance(id));
}

// A fresh data root with the local engine distribution as the manifest's
// source, and managers built on it that report to a recording shell. Engine
// servers still running at the end are killed.
class EngineDistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dist = velmora::testing::EngineDist::Start();
    ASSERT_TRUE(dist) << dist.error().Text();
    dist_ = std::move(*dist);
    manifest_env_.emplace("VELMORA_MANIFEST_URL", dist_->ManifestUrl());
  }
  void TearDown() override { KillEnginesUnder(paths::EnginesRoot()); }

  std::unique_ptr<Manager> Build() {
    Options o;
    o.ctx = shell_;
    auto m = New(std::move(o));
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    if (!m) return nullptr;
    (*m)->WaitForBackgroundTasks();  // the fetched manifest is in place
    return std::move(*m);
  }

  // Creates instances of `engine` at once, each on a port of its own that is
  // free now, so that their set-ups (initdb, bootstrap) run side by side;
  // waits for every set-up to end and expects each row "stopped".
  std::vector<domain::Instance> CreateSetUp(Manager& m, const std::string& engine,
                                            const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    std::set<int> ports;
    for (const std::string& name : names) {
      int port = velmora::testing::FreePort();
      while (!ports.insert(port).second) port = velmora::testing::FreePort();
      auto inst = m.CreateInstance({name, engine, "latest", port});
      EXPECT_TRUE(inst) << (inst ? "" : inst.error().Text());
      ids.push_back(inst ? inst->id : "");
    }
    std::vector<domain::Instance> out;
    for (const std::string& id : ids) {
      auto now = [&] { return id.empty() ? std::nullopt : ToOptional(m.GetInstance(id)); };
      EXPECT_TRUE(velmora::testing::WaitUntil(
          [&] {
            auto row = now();
            return row && row->status != "downloading";
          },
          std::chrono::seconds(240)));
      std::optional<domain::Instance> row = now();
      EXPECT_EQ(row ? row->status : "", "stopped");
      out.push_back(row.value_or(domain::Instance{}));
    }
    return out;
  }
  domain::Instance CreateSetUp(Manager& m, const std::string& engine, const std::string& name) {
    return CreateSetUp(m, engine, std::vector<std::string>{name}).front();
  }

  // A new instance of `engine`, set up and started until its server is
  // ready: its row as it runs, or one with an empty id when a step failed
  // (which that step has reported).
  domain::Instance CreateStarted(Manager& m, const std::string& engine, const std::string& name) {
    domain::Instance inst = CreateSetUp(m, engine, name);
    if (inst.id.empty()) return {};
    ::testing::AssertionResult ready = StartReady(m, inst.id);
    EXPECT_TRUE(ready);
    if (!ready) return {};
    return ToOptional(m.GetInstance(inst.id)).value_or(domain::Instance{});
  }

  // The reasons sent with "instance:error" for `id` so far.
  std::vector<std::string> ErrorsOf(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : shell_->Events("instance:error")) {
      if (e.args[0] == id) out.push_back(e.args[1].get<std::string>());
    }
    return out;
  }

  velmora::testing::TempDir tmp_;
  velmora::testing::ScopedEnv data_env_{"VELMORA_DATA_DIR", tmp_.Sub("root")};
  std::optional<velmora::testing::ScopedEnv> manifest_env_;
  std::unique_ptr<velmora::testing::EngineDist> dist_;
  std::shared_ptr<velmora::testing::RecordingShell> shell_ =
      std::make_shared<velmora::testing::RecordingShell>();
};

}  // namespace velmora::manager::testing
