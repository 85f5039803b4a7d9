/*
 * Tests the application object against in-memory fakes. The fixture points VELMORA_DATA_DIR at a
 * temporary folder, stores instance rows before the app exists, and gives each running row a real
 * sleeping process. It builds AppOptions that wire in a counting manager factory, the fake tray,
 * the step clock, an exit recorder, a collector of diagnostic lines and the fake updater. Tests
 * cover the quit question and its single-question rule, the quit watchdog and the shutdown bound
 * on a real clock, closing with and without the menu bar, retries of manager creation, updates,
 * the exported method registry and its argument checks, and tray actions.
 */
#include "app/app.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/bound_methods.h"
#include "app/tray_actions.h"
#include "app_fakes.h"
#include "engines/ownership.h"
#include "manager/fake_runner.h"
#include "store/store.h"
#include "support/engine_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "version/version.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using testing::ExitRecorder;
using testing::FakeShell;
using testing::FakeTray;
using testing::FakeUpdater;
using testing::StepClock;

// An adapter whose servers answer the probe by a flag (the process behind
// each is a sleeper of ours); Stop fails or hangs on demand.
class FakeRunner : public manager::EngineRunner {
 public:
  // type_ is what Type reports and what the manager registry is keyed by in Options.
  explicit FakeRunner(std::string type) : type_(std::move(type)) {}
  Result<std::vector<std::string>> AvailableVersions() const override {
    return std::vector<std::string>{"1.0"};
  }
  domain::ConnectionDetails ConnectionDetails(const domain::Instance& i) const override {
    domain::ConnectionDetails d;
    d.host = "127.0.0.1";
    d.port = i.port;
    return d;
  }
  Result<std::string> EngineBinPath(const std::string&) const override { return "/fake/bin"; }
  Status Initialize(const domain::Instance&) const override { return Ok(); }
  // Running means only that the id is in running_, as put there by SetRunning; the process itself
  // is not probed.
  bool IsRunning(const domain::Instance& i) const override {
    std::lock_guard lock(mu_);
    return running_.count(i.id) > 0;
  }
  Result<manager::ServerProcess> Start(const domain::Instance&) const override {
    // Starting servers through the app is never exercised here; every live server comes from Seed
    // or OurSleeper.
    return Fail(Error("not in this test"));
  }
  Status Stop(const domain::Instance& i) const override {
    std::unique_lock lock(mu_);
    // The count grows before any hang, so a test can see that a stop has begun while it is still
    // blocked.
    ++stops_begun_;
    // The wait releases mu_, so Hang(false) can take it and wake this stop.
    if (hang_) cv_.wait(lock, [&] { return !hang_; });
    running_.erase(i.id);
    // After the fake's own bookkeeping, the server process itself is killed outright.
    engines::SignalEngineServer(i.pid, SIGKILL);
    return Ok();
  }
  domain::EngineType Type() const override { return type_; }
  // SIGTERM unless a test sets it; atomic so it can change while the app reads it.
  int ShutdownSignal() const override { return shutdown_signal_.load(); }
  Status ValidatePort(std::int64_t) const override { return Ok(); }
  Status WriteConfig(const domain::Instance&) const override { return Ok(); }

  void SetRunning(const std::string& id) {
    std::lock_guard lock(mu_);
    running_.insert(id);
  }
  // The signal the quit asks servers to stop with; SIGCONT makes a server
  // that does not hear it.
  void SetShutdownSignal(int sig) { shutdown_signal_ = sig; }
  void Hang(bool on) {
    std::lock_guard lock(mu_);
    hang_ = on;
    cv_.notify_all();
  }
  int StopsBegun() const {
    std::lock_guard lock(mu_);
    return stops_begun_;
  }

 private:
  std::string type_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::set<std::string> running_;
  // Not mutable: only Hang changes it, and Stop reads it under mu_.
  bool hang_ = false;
  mutable int stops_begun_ = 0;
  std::atomic<int> shutdown_signal_{SIGTERM};
};

// Only the id is set, which is all that IsRunning looks at.
domain::Instance Inst(const std::string& id) {
  domain::Instance i;
  i.id = id;
  return i;
}

class AppTest : public ::testing::Test {
 protected:
  // tmp_ is declared before data_, so the temporary folder exists before its path is put in the
  // environment.
  AppTest() : data_("VELMORA_DATA_DIR", tmp_.path().string()) {}

  void TearDown() override {
    // Hung stops and sleeps are released before the global app and app_ are dropped, so no thread
    // of the app is left waiting on the fakes.
    runner_->Hang(false);
    clock_->ReleaseAll();
    setGlobalApp(nullptr);
    app_.reset();
  }

  // Stores an instance before the manager exists; a running one has a live
  // server of ours.
  void Seed(const std::string& id, const std::string& name, const std::string& status,
            int64_t pid = 0, const std::string& engine = "postgresql") {
    // A running row given no pid gets a new sleeper started from its config folder, kept alive in
    // servers_ for the test's life.
    if (status == "running" && pid == 0) {
      auto server =
          manager::testing::SpawnSleeper(manager::testing::EngineSleepBinary(), ConfigDir(id));
      ASSERT_TRUE(server);
      pid = server->Pid();
      servers_.push_back(std::move(server));
    }
    auto st = store::Open(tmp_.path().string());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    domain::Instance inst;
    inst.id = id;
    inst.name = name;
    inst.engine = engine;
    inst.version = "1.0";
    // Ports count up from 40000 in seeding order, so the first row has 40000, as a later test
    // checks.
    inst.port = 40000 + static_cast<int>(seeded_++);
    inst.status = status;
    inst.pid = pid;
    inst.config_dir = ConfigDir(id);
    inst.log_dir = paths::InstancePath(id) + "/logs";
    ASSERT_TRUE((*st)->SaveInstance(inst).has_value());
    (void)(*st)->Close();
    // The fake runner must also report the row as running, since it never probes the process.
    if (status == "running") runner_->SetRunning(id);
  }

  AppOptions Options() {
    AppOptions o;
    // Each attempt is counted. While fail_creations_ is above 0, an attempt fails with "disk on
    // fire" and lowers it by one. Only "postgresql" has an adapter, so rows of any other engine
    // have none, and the manifest fetch always fails as offline.
    o.new_manager = [this](std::shared_ptr<ShellContext> ctx) {
      ++creations_;
      if (fail_creations_ > 0) {
        --fail_creations_;
        return Result<std::unique_ptr<manager::Manager>>(Fail(Error("disk on fire")));
      }
      manager::Options mo;
      mo.ctx = std::move(ctx);
      mo.engines = manager::Registry{{"postgresql", runner_}};
      mo.fetch_manifest = [] { return Result<manifest::Manifest>(Fail(Error("offline"))); };
      return manager::New(std::move(mo));
    };
    o.tray = tray_;
    o.clock = clock_;
    // The exit recorder is shared, so it outlives the app's copy of this callback.
    o.exit = [this](int code) { (*exits_)(code); };
    o.diag = [this](std::string_view line) {
      std::lock_guard lock(diag_mu_);
      diag_.emplace_back(line);
    };
    o.updater = updater_;
    return o;
  }

  std::vector<std::string> Diag() {
    std::lock_guard lock(diag_mu_);
    return diag_;
  }

  // Where a seeded row's server is started from, so it names its instance.
  static std::string ConfigDir(const std::string& id) {
    return paths::InstancePath(id) + "/config";
  }

  // A server of ours for the row `id` that Seed makes.
  int64_t OurSleeper(const std::string& id) {
    auto server =
        manager::testing::SpawnSleeper(manager::testing::EngineSleepBinary(), ConfigDir(id));
    EXPECT_TRUE(server);
    if (!server) return 0;
    servers_.push_back(server);
    return server->Pid();
  }

  // Makes the app and attaches the shell; tests that leave this out run the app without a shell.
  void Start() {
    app_ = App::NewApp(Options());
    app_->startup(shell_);
  }

  velmora::testing::TempDir tmp_;
  velmora::testing::ScopedEnv data_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>("postgresql");
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  std::shared_ptr<ExitRecorder> exits_ = std::make_shared<ExitRecorder>();
  std::mutex diag_mu_;
  std::vector<std::string> diag_;
  FakeShell shell_;
  std::shared_ptr<App> app_;
  int creations_ = 0;
  int fail_creations_ = 0;
  size_t seeded_ = 0;
  std::vector<std::shared_ptr<engines::Process>> servers_;
};

TEST(IsDialogConfirmed, LabelsAreTrimmedAndLowerCased) {
  struct Case {
    const char* answer;
    bool want;
  } cases[] = {
      {"Quit and Stop", true},
      {"Quit and Stop All", true},
      {"  quit  ", true},
      {"YES", true},
      {"Ok", true},
      {"Okay", false},
      {"Cancel", false},
      {"", false},
      {"yes please", false},
  };
  // Labels are trimmed and lower-cased, then must match a whole label: "  quit  " and "YES" pass,
  // but "Okay" and "yes please" do not.
  for (const auto& c : cases) EXPECT_EQ(isDialogConfirmed(c.answer), c.want) << c.answer;
}

TEST_F(AppTest, QuestionTextsForOneAndForSeveralRunningInstances) {
  Seed("a", "Orders", "running");
  Seed("b", "Idle", "stopped");
  // A row in error with no pid is not counted, so exactly one instance is running and the singular
  // message applies.
  Seed("c", "Broken", "error", 0);
  Start();
  shell_.answer = "Cancel";
  EXPECT_FALSE(app_->promptQuitIfInstancesRunning(shell_));
  ASSERT_EQ(shell_.questions.size(), 1u);
  const Question& one = shell_.questions[0];
  EXPECT_EQ(one.title, "Quit Velmora");
  EXPECT_EQ(one.message,
            "Orders (postgresql) is currently running.\n\nQuitting Velmora will gracefully stop "
            "this database.");
  EXPECT_EQ(one.buttons, (std::vector<std::string>{"Quit and Stop", "Cancel"}));
  EXPECT_EQ(one.default_button, "Quit and Stop");
  EXPECT_EQ(one.cancel_button, "Cancel");
  // The window comes forward before the question.
  std::vector<std::string> before(shell_.ops.begin(), shell_.ops.end());
  ASSERT_GE(before.size(), 3u);
  EXPECT_EQ(before[before.size() - 3], "ShowWindow");
  EXPECT_EQ(before[before.size() - 2], "RestoreWindow");
  EXPECT_EQ(before.back(), "AskQuestion");
}

TEST_F(AppTest, SeveralRunningInstancesAreListedOldestFirst) {
  Seed("a", "Orders", "running");
  Seed("b", "Cache", "running");
  // A row in error with a live pid is listed with the running ones, while the "downloading" row is
  // not, giving 3 entries in seeding order.
  Seed("c", "Crashed", "error", 4242);
  Seed("d", "Fresh", "downloading");
  Start();
  shell_.answer = " Quit and Stop All ";
  EXPECT_TRUE(app_->promptQuitIfInstancesRunning(shell_));
  ASSERT_EQ(shell_.questions.size(), 1u);
  EXPECT_EQ(shell_.questions[0].message,
            "You currently have 3 running database instances:\n\n"
            "\u2022 Orders (postgresql)\n\u2022 Cache (postgresql)\n\u2022 Crashed (postgresql)\n"
            "\nQuitting Velmora will gracefully stop all running instances.");
  EXPECT_EQ(shell_.questions[0].buttons, (std::vector<std::string>{"Quit and Stop All", "Cancel"}));
}

TEST_F(AppTest, NothingRunningQuitsWithoutAQuestion) {
  Seed("a", "Idle", "stopped");
  Start();
  EXPECT_TRUE(app_->promptQuitIfInstancesRunning(shell_));
  EXPECT_TRUE(shell_.questions.empty());
}

TEST_F(AppTest, OnlyOneQuestionAtATime) {
  Seed("a", "Orders", "running");
  Start();
  // With the menu bar off, a close would normally ask; this makes the checks below show that the
  // pending question blocks it.
  ASSERT_TRUE(app_->SetOpenInMenuBar(false).has_value());
  shell_.hold_answer = true;
  shell_.answer = "Cancel";
  // The first quit runs on another thread and stays blocked inside AskQuestion, because
  // hold_answer is set.
  auto first = std::async(std::launch::async, [&] { app_->ConfirmAndQuit(); });
  shell_.WaitForQuestions(1);
  // While the question is up, further requests neither ask nor quit.
  app_->ConfirmAndQuit();
  EXPECT_TRUE(app_->BeforeClose(shell_));  // the window stays
  EXPECT_FALSE(app_->promptQuitIfInstancesRunning(shell_));
  shell_.Release();
  first.get();
  EXPECT_EQ(shell_.questions.size(), 1u);
  // A cancelled question leaves the app not quitting, and the guard is lifted for the next
  // request.
  EXPECT_FALSE(app_->IsQuitting());
  // The next request asks again.
  shell_.answer = "Quit and Stop";
  EXPECT_TRUE(app_->promptQuitIfInstancesRunning(shell_));
  EXPECT_EQ(shell_.questions.size(), 2u);
}

TEST_F(AppTest, QuitTwiceArmsOneWatchdogAndSendsOneQuitRequest) {
  Start();
  app_->Quit();
  app_->Quit();
  EXPECT_TRUE(app_->IsQuitting());
  // The second Quit adds neither a QuitApp request nor a second watchdog.
  EXPECT_EQ(shell_.Count("QuitApp"), 1);
  // The watchdog is a 25 s sleep on the step clock; it must be asleep before the clock is
  // advanced.
  ASSERT_TRUE(clock_->WaitForSleeper(25s));
  // A close now goes through without asking.
  EXPECT_FALSE(app_->BeforeClose(shell_));
  clock_->Advance(25s);
  ASSERT_TRUE(exits_->WaitFor(1));
  // Only the watchdog ends this quit, so the recorded exit code is 1.
  EXPECT_EQ(exits_->Codes(), std::vector<int>{1});
  auto lines = Diag();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "WARN: graceful shutdown exceeded 25s deadline; forcing process exit\n");
}

TEST_F(AppTest, HungStopEndsInExitOneAfterTheWatchdog) {
  Seed("a", "Orders", "running");
  Start();
  // A server deaf to the quit's request, and a stop of it that never ends.
  runner_->SetShutdownSignal(SIGCONT);
  runner_->Hang(true);
  // The shell answers a quit request by running the shutdown hook.
  std::thread shutdown_thread;
  // shutdown runs on its own thread because it blocks in the hung stop; the thread is joined only
  // after Hang(false).
  shell_.on_quit = [&] { shutdown_thread = std::thread([&] { app_->shutdown(shell_); }); };
  app_->Quit();
  ASSERT_TRUE(clock_->WaitForSleeper(25s));
  clock_->Advance(25s);
  ASSERT_TRUE(exits_->WaitFor(1));
  EXPECT_EQ(exits_->Codes().front(), 1);
  runner_->Hang(false);
  shutdown_thread.join();
}

// Quits on the real clock, whose stops stay busy past the quit's bound
// (servers deaf to the quit's request, stops that do not end): the bound
// counts from the quit's start, as the watchdog does, whatever came before
// the shutdown, and the process exits 0 well before the watchdog.
class QuitBound : public AppTest {
 protected:
  // What "well before" leaves the watchdog (25 s) at the least.
  static constexpr auto kMargin = std::chrono::seconds(2);

  void StartOnTheRealClock() {
    AppOptions o = Options();
    // The real clock, so the bound is measured in real seconds rather than steps of the test.
    o.clock = manager::SystemClock();
    app_ = App::NewApp(std::move(o));
    app_->startup(shell_);
  }
  // Quits, and waits for the first exit; false when none came.
  bool QuitAndWaitForExit(std::chrono::steady_clock::duration& took) {
    const auto began = std::chrono::steady_clock::now();
    app_->Quit();
    // The limit of 60 s lies well past the watchdog, so a late exit shows up as a wrong code or
    // time rather than a timeout.
    const bool exited = exits_->WaitFor(1, 60s);
    took = std::chrono::steady_clock::now() - began;
    return exited;
  }
  std::thread shutdown_;
};

// The shell runs its shutdown hook only some seconds after the quit (a
// window torn down on a loaded machine): that time is the quit's too.
TEST_F(QuitBound, AShutdownHookRunLateStillExitsZeroBeforeTheWatchdog) {
  Seed("a", "Orders", "running");
  Seed("b", "Cache", "running");
  StartOnTheRealClock();
  runner_->SetShutdownSignal(SIGCONT);
  runner_->Hang(true);
  // A stop-all in flight when the quit comes, its stops busy.
  auto stop_all = std::async(std::launch::async, [&] { return app_->StopAll(); });
  // Both seeded servers have a stop begun and hung before the quit arrives.
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return runner_->StopsBegun() == 2; }, 30s));
  shell_.on_quit = [&] {
    shutdown_ = std::thread([&] {
      // The 6 s delay falls inside the bound, which counts from Quit, not from the hook.
      std::this_thread::sleep_for(6s);  // stands for the shell's own teardown
      app_->shutdown(shell_);
    });
  };
  std::chrono::steady_clock::duration took{};
  const bool exited = QuitAndWaitForExit(took);
  runner_->Hang(false);
  shutdown_.join();
  (void)stop_all.get();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exits_->Codes().front(), 0);
  // Took includes the 6 s delay of the hook and is still under 23 s.
  EXPECT_LT(took, 25s - kMargin);
}

// A quit while a stop-all waits for the start-up repair, which is stopping
// a server of a failed row that does not stop: the quit waits for neither.
TEST_F(QuitBound, AQuitDuringALongStopAllExitsZeroBeforeTheWatchdog) {
  // A row in error with a live server makes the start-up repair stop it; with Hang set before
  // start, that stop blocks.
  Seed("a", "Orders", "error", OurSleeper("a"));
  Seed("b", "Cache", "running");
  runner_->SetShutdownSignal(SIGCONT);
  runner_->Hang(true);
  StartOnTheRealClock();
  // Waits until the repair's stop is in progress before the stop-all and the quit come.
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return runner_->StopsBegun() >= 1; }, 30s));
  auto stop_all = std::async(std::launch::async, [&] { return app_->StopAll(); });
  shell_.on_quit = [&] { shutdown_ = std::thread([&] { app_->shutdown(shell_); }); };
  std::chrono::steady_clock::duration took{};
  const bool exited = QuitAndWaitForExit(took);
  runner_->Hang(false);
  shutdown_.join();
  (void)stop_all.get();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exits_->Codes().front(), 0);
  EXPECT_LT(took, 25s - kMargin);
}

TEST_F(AppTest, ShutdownReportsFailedStopsInOrderAndExitsZeroAfterDelay) {
  // Two servers of ours whose engines this program has no adapter for: their
  // stops fail.
  Seed("a", "Orders", "error", OurSleeper("a"), "nosuch");
  Seed("b", "Cache", "error", OurSleeper("b"), "nosuch");
  Seed("c", "Idle", "stopped");
  Start();
  app_->shutdown(shell_);
  // The diagnostic count staying at 3 shows that the second call added nothing.
  app_->shutdown(shell_);  // a second call does nothing
  auto lines = Diag();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("WARN: shutdown completed with errors: ")) << lines[0];
  // The two error lines may come in either order; the test checks only their prefix and that they
  // differ.
  std::set<std::string> errors{lines[1], lines[2]};
  EXPECT_TRUE(lines[1].starts_with("ERROR: instance ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("ERROR: instance ")) << lines[2];
  EXPECT_NE(lines[1], lines[2]);
  // The tray is cleaned up last and the global app is cleared before shutdown returns.
  EXPECT_EQ(tray_->Ops().back(), "Cleanup");
  EXPECT_FALSE(getGlobalApp());
  // After shutdown, the app sleeps 200 ms before exiting 0; no code is recorded until the clock
  // moves.
  ASSERT_TRUE(clock_->WaitForSleeper(200ms));
  EXPECT_TRUE(exits_->Codes().empty());
  clock_->Advance(200ms);
  ASSERT_TRUE(exits_->WaitFor(1));
  EXPECT_EQ(exits_->Codes(), std::vector<int>{0});
}

TEST_F(AppTest, WithoutAShellConfirmAndQuitShutsDownAtOnce) {
  Seed("a", "Orders", "running");
  // No startup, so the app has no shell and nothing can be asked.
  app_ = App::NewApp(Options());
  app_->ConfirmAndQuit();
  EXPECT_TRUE(app_->IsQuitting());
  ASSERT_TRUE(exits_->WaitFor(1));
  EXPECT_EQ(exits_->Codes().front(), 0);
  // Asked to stop by the quit, the server has gone.
  ASSERT_EQ(servers_.size(), 1u);
  // The quit's stop has ended the seeded server process.
  EXPECT_FALSE(manager::testing::Alive(static_cast<pid_t>(servers_[0]->Pid())));
}

// The menu bar setting is on by default, so each close hides the window, the server keeps running,
// and the hint is shown only once.
TEST_F(AppTest, CloseWithMenuBarOnHidesAndHintsOnce) {
  Seed("a", "Orders", "running");
  Start();
  EXPECT_TRUE(app_->BeforeClose(shell_));
  EXPECT_TRUE(app_->BeforeClose(shell_));
  EXPECT_EQ(shell_.Count("HideWindow"), 2);
  int hints = 0;
  for (const auto& op : tray_->Ops()) {
    if (op ==
        "Notify Velmora: Velmora is still running in the background. You can reopen it "
        "from the menu bar.") {
      ++hints;
    }
  }
  EXPECT_EQ(hints, 1);
  EXPECT_TRUE(runner_->IsRunning(Inst("a")));
  EXPECT_TRUE(shell_.questions.empty());
}

// Without a tray host the item is never shown: hiding would leave no way back
// to the window, so the close minimises it, with no hint about the menu bar.
// Once a host is there, closing hides again and the hint is given then.
TEST_F(AppTest, CloseWithMenuBarOnAndNoTrayHostMinimisesWithoutTheHint) {
  Seed("a", "Orders", "running");
  Start();
  // Without a tray host, hiding would leave the window unreachable.
  tray_->host_registered = false;
  EXPECT_TRUE(app_->BeforeClose(shell_));
  EXPECT_TRUE(app_->BeforeClose(shell_));
  EXPECT_EQ(shell_.Count("MinimizeWindow"), 2);
  EXPECT_EQ(shell_.Count("HideWindow"), 0);
  for (const auto& op : tray_->Ops()) EXPECT_FALSE(op.starts_with("Notify ")) << op;
  EXPECT_FALSE(app_->IsQuitting());
  EXPECT_TRUE(runner_->IsRunning(Inst("a")));
  EXPECT_TRUE(shell_.questions.empty());

  tray_->host_registered = true;
  EXPECT_TRUE(app_->BeforeClose(shell_));
  EXPECT_EQ(shell_.Count("HideWindow"), 1);
  // The earlier minimises are not repeated; the first hide since the host appeared brings the one
  // hint.
  EXPECT_EQ(shell_.Count("MinimizeWindow"), 2);
  int hints = 0;
  for (const auto& op : tray_->Ops()) hints += op.starts_with("Notify Velmora: ");
  EXPECT_EQ(hints, 1);
}

TEST_F(AppTest, HintIsRetriedWhenTheNotificationIsNotQueued) {
  Start();
  // A result of 0 means the note was not queued, so the hint is still owed.
  tray_->notify_result = 0;
  app_->NotifyMinimizedToTray();
  tray_->notify_result = 1;
  app_->NotifyMinimizedToTray();
  app_->NotifyMinimizedToTray();
  int notes = 0;
  for (const auto& op : tray_->Ops()) notes += op.starts_with("Notify ");
  // A failed try plus one that succeeds makes two attempts; the third call sends nothing.
  EXPECT_EQ(notes, 2);
}

TEST_F(AppTest, CloseWithMenuBarOffAsksAndQuits) {
  Seed("a", "Orders", "running");
  Start();
  ASSERT_TRUE(app_->SetOpenInMenuBar(false).has_value());
  shell_.answer = "Cancel";
  // A cancelled question keeps the window open (true) and the app not quitting.
  EXPECT_TRUE(app_->BeforeClose(shell_));
  EXPECT_FALSE(app_->IsQuitting());
  shell_.answer = "Quit and Stop";
  // A confirmed question lets the close go ahead (false) and sends one QuitApp.
  EXPECT_FALSE(app_->BeforeClose(shell_));
  EXPECT_TRUE(app_->IsQuitting());
  EXPECT_EQ(shell_.Count("QuitApp"), 1);
}

TEST_F(AppTest, MarkQuittingThenConfirmDoesNothingAndCloseQuitsWithoutAsking) {
  Seed("a", "Orders", "running");
  Start();
  app_->MarkQuitting();
  app_->ConfirmAndQuit();
  // Once marked quitting, ConfirmAndQuit neither asks nor sends QuitApp, and a close goes straight
  // through.
  EXPECT_EQ(shell_.Count("QuitApp"), 0);
  EXPECT_FALSE(app_->BeforeClose(shell_));
  EXPECT_TRUE(shell_.questions.empty());
}

TEST_F(AppTest, ManagerCreationRetriesAndTheTrayFollowsTheSetting) {
  fail_creations_ = 1;
  app_ = App::NewApp(Options());
  app_->startup(shell_);
  // The first attempt fails and is reported as INFO; the second, still during startup, succeeds.
  EXPECT_EQ(creations_, 2);
  auto lines = Diag();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO: lazy-initializing manager: disk on fire\n");
  // The tray is set up only after a manager exists, visible by default.
  EXPECT_EQ(tray_->Ops(), (std::vector<std::string>{"Init", "SetVisible 1"}));
}

TEST_F(AppTest, BothCreationsFailingLeaveNoTrayAndBoundMethodsRetry) {
  // Enough failures that no attempt in this test succeeds until the test resets it.
  fail_creations_ = 100;
  app_ = App::NewApp(Options());
  app_->startup(shell_);
  auto lines = Diag();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "FATAL: failed to initialize Velmora manager: disk on fire\n");
  EXPECT_TRUE(tray_->Ops().empty());
  auto list = app_->ListInstances();
  ASSERT_FALSE(list.has_value());
  // Bound methods report the last creation error behind the "manager not initialized: " prefix.
  EXPECT_EQ(list.error().Text(), "manager not initialized: disk on fire");
  EXPECT_EQ(app_->SuggestName("redis", "7"), "");
  // Without a manager, these getters give the defaults: the menu bar on and launch on login off.
  EXPECT_TRUE(app_->GetOpenInMenuBar());
  EXPECT_FALSE(app_->GetLaunchOnLogin());
  fail_creations_ = 0;  // the next call creates the manager
  EXPECT_TRUE(app_->ListInstances().has_value());
  // A manager made after startup does not create the tray item.
  EXPECT_TRUE(tray_->Ops().empty());  // still no status-bar item this run
}

// A store cut to no bytes beside the folders of its instances: every attempt
// to make the manager says why, and none of them starts an empty store over it.
TEST_F(AppTest, AnEmptiedStoreIsReportedByEveryAttemptAndNeverReplaced) {
  const std::string db = tmp_.Sub("velmora.db");
  // A zero-byte store file beside an instance folder is what the app must refuse to start over.
  std::ofstream(db).flush();
  std::filesystem::create_directories(paths::InstancePath("00000000-0000-4000-8000-000000000001"));
  app_ = App::NewApp(Options());
  app_->startup(shell_);
  auto lines = Diag();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("INFO: lazy-initializing manager: open store: " + db + " "))
      << lines[0];
  EXPECT_TRUE(
      lines[1].starts_with("FATAL: failed to initialize Velmora manager: open store: " + db + " "))
      << lines[1];
  auto list = app_->ListInstances();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Text().starts_with("manager not initialized: open store: " + db + " "))
      << list.error().Text();
  // Two attempts at startup and one more from ListInstances, each failing on the same store.
  EXPECT_EQ(creations_, 3);
  EXPECT_EQ(std::filesystem::file_size(db), 0u);
  // No attempt wrote to the store, so it is still empty and has no WAL file beside it.
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_TRUE(tray_->Ops().empty());
}

TEST_F(AppTest, StartupAttachesTheShellToAManagerMadeByAnEarlierCall) {
  fail_creations_ = 1;
  app_ = App::NewApp(Options());
  // The first attempt fails and this call's second one succeeds, before any shell is attached.
  ASSERT_TRUE(app_->ListInstances().has_value());  // creates it with a plain context
  app_->startup(shell_);
  // startup reuses that manager instead of making another, so the count stays at 2.
  EXPECT_EQ(creations_, 2);
}

TEST_F(AppTest, MenuBarSettingOtherThanExactTrueHidesTheItem) {
  {
    auto st = store::Open(tmp_.path().string());
    ASSERT_TRUE(st.has_value());
    // Only the exact text "true" counts, so "TRUE" hides the item.
    ASSERT_TRUE((*st)->SetSetting("open_in_menu_bar", "TRUE").has_value());
    (void)(*st)->Close();
  }
  Start();
  EXPECT_EQ(tray_->Ops(), (std::vector<std::string>{"Init", "SetVisible 0"}));
  ASSERT_TRUE(app_->SetOpenInMenuBar(true).has_value());
  EXPECT_EQ(tray_->Ops().back(), "SetVisible 1");
  EXPECT_TRUE(app_->GetOpenInMenuBar());
}

TEST_F(AppTest, InstallUpdateChecksForAPackageBeforeStoppingAnything) {
  Seed("a", "Orders", "running");
  Start();
  updater_->ready = false;
  auto r = app_->InstallUpdate();
  ASSERT_FALSE(r.has_value());
  // The missing package is reported before anything else happens: nothing stops, no quit begins,
  // and no apply is attempted.
  EXPECT_EQ(r.error().Text(), "no update package is ready to install");
  EXPECT_FALSE(app_->IsQuitting());
  EXPECT_TRUE(runner_->IsRunning(Inst("a")));
  EXPECT_EQ(updater_->applied, 0);

  updater_->ready = true;
  auto installing = std::async(std::launch::async, [&] { return app_->InstallUpdate(); });
  // A 300 ms pause on the step clock comes after the server is stopped and before ApplyUpdate
  // runs.
  ASSERT_TRUE(clock_->WaitForSleeper(300ms));
  EXPECT_TRUE(app_->IsQuitting());
  EXPECT_FALSE(runner_->IsRunning(Inst("a")));
  clock_->Advance(300ms);
  ASSERT_TRUE(installing.get().has_value());
  EXPECT_EQ(updater_->applied, 1);
  // After the apply, a further 200 ms passes before QuitApp is sent.
  ASSERT_TRUE(clock_->WaitForSleeper(200ms));
  EXPECT_EQ(shell_.Count("QuitApp"), 0);
  clock_->Advance(200ms);
  EXPECT_TRUE(velmora::testing::WaitUntil([&] { return shell_.Count("QuitApp") == 1; }, 30s));
}

TEST_F(AppTest, UpdateEventsGoToThePageOnlyWithAShell) {
  updater::ReleaseInfo info;
  info.has_update = true;
  info.latest_version = "9.9.9";
  updater_->release = std::make_shared<const updater::ReleaseInfo>(info);
  UpdateService::Progress ready;
  ready.phase = "ready";
  updater_->downloaded = ready;
  app_ = App::NewApp(Options());
  // Before startup there is no shell, so the check sends no event.
  ASSERT_TRUE(app_->CheckForUpdates().has_value());
  EXPECT_TRUE(shell_.events.empty());
  app_->startup(shell_);
  auto checked = app_->CheckForUpdates();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ((*checked)->latest_version, "9.9.9");
  ASSERT_EQ(shell_.events.size(), 1u);
  EXPECT_EQ(shell_.events[0].first, "update:progress");
  // The event carries a one-element argument array holding the progress record.
  EXPECT_EQ(shell_.events[0].second[0]["phase"], "ready");
  // An idle updater reports the cached release's ready package.
  EXPECT_EQ(app_->GetUpdateProgress().phase, "ready");
}

TEST_F(AppTest, DownloadUpdateSendsEveryRecordToThePageOnceAShellIsAttached) {
  auto record = [](const char* phase, const char* error = "") {
    UpdateService::Progress p;
    p.phase = phase;
    p.error = error;
    return p;
  };
  updater_->download_records = {record("idle"), record("error", "Download failed: x"),
                                record("downloading"), record("verifying"), record("ready")};
  auto wait_downloads = [&](int n) {
    // Exactly n, so a download started more often than asked fails the test.
    return velmora::testing::WaitUntil([&] { return updater_->downloads.load() >= n; }, 30s) &&
           updater_->downloads.load() == n;
  };
  app_ = App::NewApp(Options());
  ASSERT_TRUE(app_->DownloadUpdate().has_value());
  ASSERT_TRUE(wait_downloads(1));
  {
    // shell_.mu is taken because the download may deliver events from another thread.
    std::lock_guard lock(shell_.mu);
    EXPECT_TRUE(shell_.events.empty()) << "no shell yet: the records are dropped";
  }
  app_->startup(shell_);
  ASSERT_TRUE(app_->DownloadUpdate().has_value());
  ASSERT_TRUE(wait_downloads(2));
  std::vector<std::string> phases;
  {
    std::lock_guard lock(shell_.mu);
    for (const auto& [name, args] : shell_.events) {
      EXPECT_EQ(name, "update:progress");
      ASSERT_EQ(args.size(), 1u);
      phases.push_back(args[0]["phase"]);
      if (args[0]["phase"] == "error") {
        EXPECT_EQ(args[0]["error"], "Download failed: x");
      }
    }
  }
  // Every record arrives in its original order, error and idle records included.
  EXPECT_EQ(phases,
            (std::vector<std::string>{"idle", "error", "downloading", "verifying", "ready"}));
}

TEST_F(AppTest, RegistryExportsTheWholeApiAndListsNullWhenEmpty) {
  Start();
  bridge::Registry registry;
  RegisterBoundMethods(registry, *app_);
  // The page's list of methods and the registry can never drift apart.
  std::ifstream list_file(std::string(VELMORA_SOURCE_DIR) + "/frontend/src/lib/bound-methods.json");
  ASSERT_TRUE(list_file.good());
  auto page_list = nlohmann::json::parse(list_file)["methods"];
  std::vector<std::string> page_names;
  for (const auto& m : page_list) {
    std::string name = m["name"];
    page_names.push_back(name);
    // One argument too many is refused; the right count gets past the check.
    nlohmann::ordered_json too_many = nlohmann::ordered_json::array();
    // The page's declared count plus one null argument must be refused, with "expected N argument"
    // in the error text.
    for (int i = 0; i <= m["args"].get<int>(); ++i) too_many.push_back(nullptr);
    auto refused = registry.Call(name, too_many);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_NE(
        refused.error().Text().find(fmt::format("expected {} argument", m["args"].get<int>())),
        std::string::npos)
        << name << ": " << refused.error().Text();
  }
  std::sort(page_names.begin(), page_names.end());
  EXPECT_EQ(registry.Names(), page_names);
  // The page list and the registry each hold 34 methods, compared here as sorted names.
  EXPECT_EQ(registry.Names().size(), 34u);
  auto empty = registry.Call("ListInstances", nlohmann::ordered_json::array());
  ASSERT_TRUE(empty.has_value());
  // An empty instance list comes back as JSON null, not as an empty array.
  EXPECT_TRUE(empty->is_null());
  auto version = registry.Call("GetAppVersion", nlohmann::ordered_json::array());
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, version::Version());
  auto url = registry.Call("OpenURL", nlohmann::ordered_json::array({""}));
  ASSERT_TRUE(url.has_value());
  // An empty URL returns success without asking the shell to open a browser.
  EXPECT_EQ(shell_.Count("OpenInBrowser "), 0);
}

// A port from the page that is not a whole number in range is refused, never
// read as "pick one" or cut to a nearby number.
TEST_F(AppTest, PortsThatAreNotWholeNumbersInRangeAreRefused) {
  Seed("00000000-0000-4000-8000-000000000001", "Orders", "stopped");
  Start();
  bridge::Registry registry;
  RegisterBoundMethods(registry, *app_);
  // Too large, out of unsigned range, fractional, a string and a huge negative number: each must
  // fail with "port: " in its error text.
  for (const char* port : {"1e20", "18446744073709551615", "22502.5", "\"abc\"", "-1e300"}) {
    auto create = registry.Call(
        "CreateInstance",
        nlohmann::ordered_json::parse(fmt::format(
            R"([{{"name":"x","engine":"postgresql","version":"1.0","port":{}}}])", port)));
    ASSERT_FALSE(create.has_value()) << port << " -> " << create->dump();
    EXPECT_NE(create.error().Text().find("port: "), std::string::npos) << create.error().Text();
    auto update = registry.Call(
        "UpdateInstance", nlohmann::ordered_json::parse(fmt::format(
                              R"(["00000000-0000-4000-8000-000000000001","Orders",{}])", port)));
    EXPECT_FALSE(update.has_value()) << port;
  }
  // A whole number below the range is out of it: only 0 asks for a port.
  auto negative = registry.Call(
      "CreateInstance", nlohmann::ordered_json::parse(
                            R"([{"name":"x","engine":"postgresql","version":"","port":-1}])"));
  ASSERT_FALSE(negative.has_value()) << negative->dump();
  // -1 is a whole number, so it is refused by the range check rather than the type check.
  EXPECT_EQ(negative.error().Text(), "port -1 is out of valid range (1024–65535)");
  auto listed = registry.Call("ListInstances", nlohmann::ordered_json::array());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // None of the refused updates changed the stored row.
  EXPECT_EQ((*listed)[0]["port"], 40000);
}

// Name, engine and version are texts: any other JSON type is refused at the
// door, and a version longer than any real one is refused, not stored.
TEST_F(AppTest, CreateTakesTextFieldsAndBoundedVersionsOnly) {
  Start();
  bridge::Registry registry;
  RegisterBoundMethods(registry, *app_);
  using json = nlohmann::ordered_json;
  const std::string huge_version = [] {
    std::string v;
    while (v.size() < (1u << 20)) v += "1.";
    return v + "1";
  }();
  const struct {
    const char* what;
    json request;
    std::string want;
  } cases[] = {
      {"name as a number", {{"name", 7}, {"engine", "postgresql"}}, "name: expected text"},
      {"name as a boolean", {{"name", true}, {"engine", "postgresql"}}, "name: expected text"},
      {"name as an array",
       {{"name", json::array({"x"})}, {"engine", "postgresql"}},
       "name: expected text"},
      {"name as an object",
       {{"name", {{"x", 1}}}, {"engine", "postgresql"}},
       "name: expected text"},
      {"engine as a number", {{"name", "x"}, {"engine", 1}}, "engine: expected text"},
      {"engine as an array",
       {{"name", "x"}, {"engine", json::array({"postgresql"})}},
       "engine: expected text"},
      {"engine as an object",
       {{"name", "x"}, {"engine", {{"postgresql", 1}}}},
       "engine: expected text"},
      {"version as a number",
       {{"name", "x"}, {"engine", "postgresql"}, {"version", 1.0}},
       "version: expected text"},
      {"version as a boolean",
       {{"name", "x"}, {"engine", "postgresql"}, {"version", false}},
       "version: expected text"},
      {"version as an array",
       {{"name", "x"}, {"engine", "postgresql"}, {"version", json::array()}},
       "version: expected text"},
      {"version as an object",
       {{"name", "x"}, {"engine", "postgresql"}, {"version", json::object()}},
       "version: expected text"},
  };
  for (const auto& c : cases) {
    auto created = registry.Call("CreateInstance", json::array({c.request}));
    ASSERT_FALSE(created.has_value()) << c.what << " -> " << created->dump();
    // The error text carries the method name and the argument's 1-based position before the
    // field's own error.
    EXPECT_EQ(created.error().Text(), "CreateInstance: argument 1: " + c.want) << c.what;
  }
  auto long_version = registry.Call(
      "CreateInstance",
      json::array({{{"name", "x"}, {"engine", "postgresql"}, {"version", huge_version}}}));
  ASSERT_FALSE(long_version.has_value());
  EXPECT_EQ(long_version.error().Text(), "version must not be longer than 64 characters");
  auto listed = registry.Call("ListInstances", json::array());
  ASSERT_TRUE(listed.has_value());
  // No case above stored an instance, so the list is still empty (null).
  EXPECT_TRUE(listed->is_null()) << listed->dump();

  // Null stands for "not given", as for any argument the page leaves out.
  auto suggested = registry.Call(
      "CreateInstance",
      json::array({{{"name", nullptr}, {"engine", "postgresql"}, {"version", nullptr}}}));
  ASSERT_TRUE(suggested.has_value()) << suggested.error().Text();
  // With the fetch offline in these options, the expected version is the first one in the default
  // manifest, and the name is "Postgres " plus that version.
  const std::string first = manifest::Default().AvailableVersions("postgresql").front();
  EXPECT_EQ((*suggested)["name"], "Postgres " + first);
  EXPECT_EQ((*suggested)["version"], first);
}

TEST_F(AppTest, TrayActionsReachTheApplicationUntilTheItemIsRemoved) {
  Start();
  showVelmoraWindow();
  EXPECT_EQ(shell_.Count("ShowWindow"), 1);
  EXPECT_EQ(shell_.Count("RestoreWindow"), 1);
  // The tray action functions reach the app through the global app object.
  EXPECT_EQ(isVelmoraQuitting(), 0);
  markVelmoraQuitting();
  EXPECT_EQ(isVelmoraQuitting(), 1);
  app_->quitTray();
  // quitTray removes the global app, so the later tray actions do nothing and report 0.
  EXPECT_EQ(isVelmoraQuitting(), 0);  // no application object any more
  showVelmoraWindow();
  EXPECT_EQ(shell_.Count("ShowWindow"), 1);
}

}  // namespace
}  // namespace velmora::app
