/*
 * Test doubles for the application object. The shell and tray log each call as an operation string
 * under their own mutex, so tests can count and order the calls. The shell's question can be held
 * open until the test calls Release, and the updater simply returns whatever fields the test set.
 * StepClock stands in for time: every Sleep blocks until the test advances the clock past its end
 * or releases all sleepers. ExitRecorder collects exit codes and lets a test wait for them.
 */
#pragma once

// Fakes for the application object's tests: a shell that records what it is
// asked, a tray, an updater, a clock whose sleeps wait for the test, and an
// engine adapter whose servers live only in memory.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/tray.h"
#include "app/update_service.h"
#include "engines/engine_runner.h"
#include "manager/clock.h"

namespace velmora::app::testing {

class FakeShell : public Shell {
 public:
  // Events go to their own list and add no entry to ops.
  void EmitEvent(std::string_view name, nlohmann::ordered_json args) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(args));
  }
  // Records the question and an "AskQuestion" operation, then wakes WaitForQuestions. While
  // hold_answer is true it blocks; the wait releases mu, so Release can still run. answer_ok false
  // turns the answer into a failure.
  Result<std::string> AskQuestion(const Question& q) override {
    std::unique_lock lock(mu);
    questions.push_back(q);
    ops.push_back("AskQuestion");
    cv.notify_all();
    cv.wait(lock, [&] { return !hold_answer; });
    if (!answer_ok) return Fail(Error("dialog failed"));
    return answer;
  }
  void ShowWindow() override { Op("ShowWindow"); }
  void HideWindow() override { Op("HideWindow"); }
  void RestoreWindow() override { Op("RestoreWindow"); }
  void MinimizeWindow() override { Op("MinimizeWindow"); }
  void RevealApp() override { Op("RevealApp"); }
  void QuitApp() override {
    Op("QuitApp");
    // Op has already released mu at this point, so on_quit may call back into the shell without
    // deadlocking.
    if (on_quit) on_quit();
  }
  Status OpenInBrowser(std::string_view url) override {
    Op("OpenInBrowser " + std::string(url));
    return Ok();
  }

  void Op(std::string name) {
    std::lock_guard lock(mu);
    ops.push_back(std::move(name));
    cv.notify_all();
  }
  int Count(const std::string& op) {
    std::lock_guard lock(mu);
    int n = 0;
    // Matching is exact, so Count("OpenInBrowser ") with its trailing space counts only calls made
    // with an empty URL.
    for (const auto& o : ops) n += o == op;
    return n;
  }
  void WaitForQuestions(size_t n) {
    std::unique_lock lock(mu);
    // This wait has no time limit; a question that never comes hangs the test.
    cv.wait(lock, [&] { return questions.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold_answer = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ops;
  std::vector<Question> questions;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::string answer = "Cancel";
  bool answer_ok = true;
  // false by default, so questions are answered at once.
  bool hold_answer = false;
  std::function<void()> on_quit;
};

class FakeTray : public Tray {
 public:
  void Init(const unsigned char*, std::size_t) override { Op("Init"); }
  void SetVisible(int v) override { Op("SetVisible " + std::to_string(v)); }
  void Cleanup() override { Op("Cleanup"); }
  // The result is whatever notify_result holds, so a test can make a notification report 0, as in
  // not queued. title and body must be non-null C strings.
  int ShowNotification(const char* title, const char* body) override {
    Op(std::string("Notify ") + title + ": " + body);
    return notify_result;
  }
  void WakeRunloop() override { Op("Wake"); }
  // Atomic, so a test can flip it while the application reads it, without taking mu.
  bool HostRegistered() override { return host_registered.load(); }
  void Op(std::string s) {
    std::lock_guard lock(mu);
    ops.push_back(std::move(s));
  }
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu);
    return ops;
  }
  std::mutex mu;
  std::vector<std::string> ops;
  int notify_result = 1;
  std::atomic<bool> host_registered{true};
};

class FakeUpdater : public UpdateService {
 public:
  // The argument is ignored; the result is whatever release holds, which may be a null pointer.
  Result<updater::ReleaseInfoPtr> CheckForUpdates(std::string_view) override { return release; }
  std::optional<Progress> CheckDownloadedPackage(const updater::ReleaseInfoPtr&) override {
    return downloaded;
  }
  // Every record is delivered on the calling thread before downloads grows. So once downloads
  // reaches n, all records of those n calls have been handed to the callback.
  void DownloadUpdate(std::string_view, const updater::ProgressCallback& cb) override {
    for (const auto& p : download_records) cb(p);
    ++downloads;
  }
  Progress GetCurrentProgress() override { return current; }
  updater::ReleaseInfoPtr GetCachedReleaseInfo() override { return release; }
  Status FindReadyPackage() override {
    if (ready) return Ok();
    return Fail(Error("no update package is ready to install"));
  }
  Status ApplyUpdate() override {
    applied++;
    return apply_result;
  }
  updater::ReleaseInfoPtr release;
  std::optional<Progress> downloaded;
  std::vector<Progress> download_records;
  Progress current;
  bool ready = false;
  int applied = 0;
  // Atomic, because tests poll it with WaitUntil while DownloadUpdate runs elsewhere.
  std::atomic<int> downloads{0};
  Status apply_result = Ok();
};

// Sleeps block until the test moves the time past their end.
class StepClock : public manager::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    // The end is fixed from the time at the call. The duration is logged in milliseconds, so
    // Sleep(25s) adds 25000.
    TimePoint until = now_ + d;
    sleepers_.insert(d.count());
    cv_.notify_all();
    // ReleaseAll ends the current sleeps and any later ones for good; TearDown relies on this to
    // free stuck threads.
    cv_.wait(lock, [&] { return now_ >= until || released_; });
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until some task sleeps for `d` (a generous bound: a loaded
  // machine may take seconds to get there).
  bool WaitForSleeper(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // Entries are never removed from sleepers_, so this stays true after the sleep has ended. It
    // gives false only after the 30 s bound.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleepers_.count(d.count()); });
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  // Durations in milliseconds, one entry per Sleep call, kept for the clock's whole life.
  std::multiset<long> sleepers_;
  bool released_ = false;
};

// Records exit codes instead of ending the test process.
struct ExitRecorder {
  void operator()(int code) {
    std::lock_guard lock(mu);
    codes.push_back(code);
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    // Satisfied by at least n codes, not exactly n; false once the limit passes.
    return cv.wait_for(lock, limit, [&] { return codes.size() >= n; });
  }
  std::vector<int> Codes() {
    std::lock_guard lock(mu);
    return codes;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
};

}  // namespace velmora::app::testing
