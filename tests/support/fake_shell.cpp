#include "support/fake_shell.h"

namespace velmora::testing {

void FakeShell::QueueAnswer(Result<std::string> answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<std::string> FakeShell::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeShell::Event> FakeShell::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<app::Question> FakeShell::Questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

std::vector<std::string> FakeShell::OpenedUrls() const {
  std::lock_guard lock(mu_);
  return urls_;
}

void FakeShell::EmitEvent(std::string_view name, nlohmann::ordered_json args) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(name), std::move(args)});
}

Result<std::string> FakeShell::AskQuestion(const app::Question& question) {
  std::lock_guard lock(mu_);
  calls_.push_back("AskQuestion");
  questions_.push_back(question);
  // The question is logged before the empty check, so a failed ask still shows in Calls and
  // Questions.
  if (answers_.empty()) return Fail(Error("no answer queued"));
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

Status FakeShell::OpenInBrowser(std::string_view url) {
  std::lock_guard lock(mu_);
  calls_.push_back("OpenInBrowser");
  urls_.emplace_back(url);
  return Ok();
}

void FakeShell::Record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

}  // namespace velmora::testing
