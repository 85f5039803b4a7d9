#pragma once

// A windowless shell for tests: the same front end and bridge as the desktop
// window, served over HTTP on 127.0.0.1 so that a browser driven by a test
// can use the real backend. Never part of the shipped program.
//
//   velmora::testing::HttpShell shell({.bound = &methods, .on_listening = print});
//   Status run = shell.Run();  // serves until QuitApp, then the shutdown hook
//
// Every request must carry this run's random token: the page address has it
// as ?token=..., the page then gets it as a cookie, and bridge calls send it
// in the X-Velmora-Token header (the only form a call accepts). Requests
// naming another host (a rebinding page) are refused as well.
//
// The page's bridge script is the desktop shell's own, behind a small
// adapter: WebKit's message handler becomes a POST to /__velmora/call, and
// events come as Server-Sent Events from /__velmora/events, in the order
// EmitEvent was called.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell.h"
#include "app/shell_options.h"
#include "base/error.h"

namespace velmora::shell {
class AssetTable;
}

namespace velmora::testing {

struct HttpShellOptions {
  // The methods the page may call; null: none.
  const bridge::Registry* bound = nullptr;
  // startup, before_close and shutdown are used as the desktop shell uses
  // them; the others have no meaning without a window.
  app::ShellHooks hooks{};
  // Answers AskQuestion. Unset: the cancel button, or a failure when there
  // is none (a dismissed dialog).
  std::function<Result<std::string>(const app::Question&)> answer{};
  // Called once the server listens, with the page's address (token included).
  std::function<void(const std::string& url)> on_listening{};
  // The files served; null: the front end embedded in this build.
  const shell::AssetTable* assets = nullptr;
};

// Events in the order they were sent, numbered from 1; the oldest go when
// more than `capacity` are kept.
class EventQueue {
 public:
  struct Item {
    std::uint64_t seq;
    std::string data;
  };
  explicit EventQueue(std::size_t capacity = 10000) : capacity_(capacity) {}

  void Push(std::string data);
  // The number the next event will get.
  std::uint64_t Next() const;
  // Every kept event numbered `from` or later, waiting up to `limit` for one
  // when there is none yet. Empty after the limit or once closed.
  std::vector<Item> WaitFrom(std::uint64_t from, std::chrono::milliseconds limit) const;
  void Close();
  bool Closed() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Item> items_;
  std::uint64_t next_ = 1;
  bool closed_ = false;
};

class HttpShell final : public app::Shell {
 public:
  explicit HttpShell(HttpShellOptions options);
  HttpShell(const HttpShell&) = delete;
  HttpShell& operator=(const HttpShell&) = delete;
  // Waits for the quit tasks QuitApp started.
  ~HttpShell() override;

  // Binds a free port on 127.0.0.1, runs the startup hook on a thread of its
  // own and serves until a quit goes through; then runs the shutdown hook.
  Status Run();

  const std::string& Token() const { return token_; }
  int Port() const { return port_.load(); }
  // The page's address, token included; empty until listening.
  std::string Url() const;
  // What the window would have done: "ShowWindow", "AskQuestion <title> -> <answer>", ...
  std::vector<std::string> Log() const;

  // app::ShellContext and app::Shell.
  void EmitEvent(std::string_view name, nlohmann::ordered_json args) override;
  Result<std::string> AskQuestion(const app::Question& question) override;
  void ShowWindow() override;
  void HideWindow() override;
  void RestoreWindow() override;
  void MinimizeWindow() override;
  void RevealApp() override;
  void QuitApp() override;
  Status OpenInBrowser(std::string_view url) override;

 private:
  enum class State { kNotStarted, kRunning, kEnded };
  struct Server;

  void Record(std::string line);
  void Stop();
  // The shutdown hook, once: on the quit's own task, or after the server
  // ends when it ended otherwise.
  void RunShutdownHook();
  std::once_flag shutdown_once_;

  HttpShellOptions options_;
  const std::string token_;
  std::atomic<int> port_{0};
  std::atomic<State> state_{State::kNotStarted};
  std::atomic<bool> listen_ended_{false};
  EventQueue events_;
  std::unique_ptr<Server> server_;

  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<std::thread> quit_tasks_;
};

// 32 hex digits from the system's cryptographic generator.
std::string NewHttpToken();

}  // namespace velmora::testing
