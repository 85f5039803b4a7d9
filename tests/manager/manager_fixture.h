#pragma once

// Shared set-up for the manager's tests: a fresh data root, fake adapters for
// the four engine keys, a fake clock, a recording shell and a scripted engine
// download.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/fake_runner.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "store/store.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::manager::testing {

using velmora::testing::RecordedEvent;
using velmora::testing::RecordingShell;

// Stands in for the engine downloader: counts calls, reports a fixed series
// of progress, can hold every call until released, and on success marks the
// adapter installed the way a real unpack would.
class FakeDownload {
 public:
  struct Call {
    std::string url, sha256, dest;
  };

  void SetResult(Status s) {
    std::lock_guard lock(mu_);
    result_ = std::move(s);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Blocks until `n` downloads have begun.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  void OnSuccess(std::function<void(const std::string& dest)> f) {
    std::lock_guard lock(mu_);
    on_success_ = std::move(f);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Status operator()(const std::string& url, const std::string& sha, const std::string& dest,
                    const downloader::ProgressFunc& progress) {
    Status result;
    std::function<void(const std::string&)> on_success;
    {
      std::unique_lock lock(mu_);
      calls_.push_back({url, sha, dest});
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      result = result_;
      on_success = on_success_;
    }
    if (progress) {
      progress("downloading", 0, 0, 0, "Starting download...");
      progress("downloading", 10, 10, 100, "Downloading 100%");
      progress("verifying", 0, 0, 100, "Verifying checksum...");
    }
    if (result && on_success) on_success(dest);
    return result;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int started_ = 0;
  bool held_ = false;
  Status result_ = Ok();
  std::function<void(const std::string&)> on_success_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : data_env_("VELMORA_DATA_DIR", tmp_.Sub("root")),
        pg_(std::make_shared<FakeRunner>("postgresql")),
        redis_(std::make_shared<FakeRunner>("redis")),
        mysql_(std::make_shared<FakeRunner>("mysql")),
        mariadb_(std::make_shared<FakeRunner>("mariadb")),
        shell_(std::make_shared<RecordingShell>()),
        clock_(std::make_shared<FakeClock>()),
        download_(std::make_shared<FakeDownload>()) {
    download_->OnSuccess([this](const std::string& dest) {
      std::filesystem::create_directories(dest + "/bin");
      for (auto& r : {pg_, redis_, mysql_, mariadb_}) r->SetInstalled(true);
    });
  }

  Options MakeOptions(bool with_shell = true) {
    Options o;
    if (with_shell) o.ctx = shell_;
    o.engines =
        Registry{{"postgresql", pg_}, {"redis", redis_}, {"mysql", mysql_}, {"mariadb", mariadb_}};
    o.clock = clock_;
    // Whoever runs the tests, the engines here never run as root unless a
    // test says so.
    o.effective_uid = [this] { return uid_.load(); };
    // A stand-in server does no work at all: a stop gives up on it soon.
    o.stall_limit = std::chrono::seconds(1);
    o.fetch_manifest = [] { return Result<manifest::Manifest>(Fail(Error("offline"))); };
    auto dl = download_;
    o.download = [dl](const std::string& url, const std::string& sha, const std::string& dest,
                      downloader::ProgressFunc progress) {
      return (*dl)(url, sha, dest, progress);
    };
    return o;
  }

  std::unique_ptr<Manager> Build(bool with_shell = true) {
    auto m = New(MakeOptions(with_shell));
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    if (!m) return nullptr;
    (*m)->WaitForBackgroundTasks();
    return std::move(*m);
  }

  // A manifest listing `versions` of `engine` for this platform.
  static std::shared_ptr<const manifest::Manifest> ManifestWith(
      const std::string& engine, const std::vector<std::string>& versions) {
    auto m = std::make_shared<manifest::Manifest>();
    m->schema_version = 1;
    for (const std::string& v : versions) {
      manifest::VersionEntry e;
      e.version = v;
      e.platforms[manifest::CurrentPlatform()] = manifest::PlatformEntry{
          "http://127.0.0.1:1/" + engine + "-" + v + ".tar.gz", "placeholder-sha", "", ""};
      m->engines[engine].versions.push_back(e);
    }
    return m;
  }

  // Writes a row straight into the store, as an earlier run would have left it.
  domain::Instance Seed(const std::string& name, const std::string& engine,
                        const std::string& status, std::int64_t pid = 0, std::int64_t port = 0,
                        const std::string& id = "") {
    const int n = ++seeded_;
    domain::Instance inst;
    inst.id = SeedId(n);
    if (auto it = server_ids_.find(pid); id.empty() && it != server_ids_.end()) inst.id = it->second;
    if (!id.empty()) inst.id = id;
    inst.name = name;
    inst.engine = engine;
    inst.version = "1.0";
    inst.port = port > 0 ? port : 20000 + n;
    inst.status = status;
    std::string dir = paths::InstancePath(inst.id);
    inst.data_dir = dir + "/data";
    inst.config_dir = dir + "/config";
    inst.log_dir = dir + "/logs";
    inst.run_dir = dir + "/run";
    inst.pid = pid;
    inst.created_at = domain::Timestamp::FromUnix(1700000000 + n);
    inst.updated_at = inst.created_at;
    EXPECT_TRUE(paths::EnsureDirectories());
    auto st = store::Open(paths::AppDataRoot());
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    if (st) {
      EXPECT_TRUE((*st)->SaveInstance(inst));
      (void)(*st)->Close();
    }
    return inst;
  }

  // The pid of a live server of ours (a sleeper run from the engines folder)
  // that lasts as long as the test. The row Seed makes with this pid gets
  // the id the server was started for, so the server names its folder.
  std::int64_t OurServer() {
    const std::string id = SeedId(++seeded_);
    auto p = SpawnSleeper(EngineSleepBinary(), paths::InstancePath(id) + "/config");
    EXPECT_TRUE(p);
    if (!p) return 0;
    servers_.push_back(p);
    server_ids_[p->Pid()] = id;
    return p->Pid();
  }

  static std::string SeedId(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

  // Rewrites a stored status behind the manager's back, as another session
  // of the program would.
  void WriteStatus(const std::string& id, const std::string& status, std::int64_t pid) {
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->UpdateStatus(id, status, pid));
    (void)(*st)->Close();
  }

  domain::Instance Get(Manager& m, const std::string& id) {
    auto got = m.GetInstance(id);
    EXPECT_TRUE(got) << (got ? "" : got.error().Text());
    return got ? *got : domain::Instance{};
  }

  // ["instance:status", id, status] style rendering for compact comparisons.
  std::vector<std::string> Rendered() {
    std::vector<std::string> out;
    for (const RecordedEvent& e : shell_->Events()) out.push_back(e.name + " " + e.args.dump());
    return out;
  }

  velmora::testing::TempDir tmp_;
  velmora::testing::ScopedEnv data_env_;
  std::shared_ptr<FakeRunner> pg_, redis_, mysql_, mariadb_;
  std::shared_ptr<RecordingShell> shell_;
  std::atomic<unsigned> uid_{1000};
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeDownload> download_;
  std::vector<std::shared_ptr<engines::Process>> servers_;
  // Seeded rows are numbered across tests, so ids and ports never repeat.
  static inline std::atomic<int> seeded_{0};
  std::map<std::int64_t, std::string> server_ids_;
};

}  // namespace velmora::manager::testing
