#pragma once

// A shell for tests of code that drives the window: it records every
// operation and event, and answers questions from a script.
//
//   velmora::testing::FakeShell shell;
//   shell.QueueAnswer("Quit and Stop");
//   app.Startup(shell);  ...
//   EXPECT_EQ(shell.Calls(), (std::vector<std::string>{"ShowWindow", "RestoreWindow",
//                                                      "AskQuestion"}));

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.h"

namespace velmora::testing {

class FakeShell : public app::Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json args;
  };

  // The next AskQuestion returns this; with none queued it fails with
  // "no answer queued".
  void QueueAnswer(Result<std::string> answer);

  // Operation names in call order: "ShowWindow", "AskQuestion", "OpenInBrowser", ...
  std::vector<std::string> Calls() const;
  std::vector<Event> Events() const;
  std::vector<app::Question> Questions() const;
  std::vector<std::string> OpenedUrls() const;

  void EmitEvent(std::string_view name, nlohmann::ordered_json args) override;
  Result<std::string> AskQuestion(const app::Question& question) override;
  void ShowWindow() override { Record("ShowWindow"); }
  void HideWindow() override { Record("HideWindow"); }
  void RestoreWindow() override { Record("RestoreWindow"); }
  void MinimizeWindow() override { Record("MinimizeWindow"); }
  void RevealApp() override { Record("RevealApp"); }
  void QuitApp() override { Record("QuitApp"); }
  Status OpenInBrowser(std::string_view url) override;

 private:
  void Record(std::string call);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  std::vector<app::Question> questions_;
  std::vector<std::string> urls_;
  std::deque<Result<std::string>> answers_;
};

}  // namespace velmora::testing
