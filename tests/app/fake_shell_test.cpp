/*
 * Checks that FakeShell, used through both its app::Shell and app::ShellContext interfaces, logs
 * each shell call by name and keeps the question, URL and event arguments. It hands out queued
 * answers in order and gives a "no answer queued" error once the queue is empty.
 */
#include "support/fake_shell.h"

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

TEST(FakeShellTest, RecordsOperationsEventsAndScriptedAnswers) {
  FakeShell fake;
  app::Shell& shell = fake;
  app::ShellContext& context = fake;
  // Two answers are queued, a value and then a failure, so the third AskQuestion finds the queue
  // empty.
  fake.QueueAnswer(std::string("Quit and Stop"));
  fake.QueueAnswer(Fail(Error("dialog failed")));

  shell.ShowWindow();
  shell.RestoreWindow();
  auto first = shell.AskQuestion({.title = "Quit Velmora", .buttons = {"Quit and Stop", "Cancel"}});
  auto second = shell.AskQuestion({.title = "again"});
  auto third = shell.AskQuestion({.title = "none left"});
  shell.OpenInBrowser("https://velmora.dev/");
  context.EmitEvent("instance:status", {"id-1", "running"});

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "Quit and Stop");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "dialog failed");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Text(), "no answer queued");
  // OpenInBrowser appears here but EmitEvent does not, because events are recorded only in Events.
  EXPECT_EQ(fake.Calls(),
            (std::vector<std::string>{"ShowWindow", "RestoreWindow", "AskQuestion", "AskQuestion",
                                      "AskQuestion", "OpenInBrowser"}));
  ASSERT_EQ(fake.Questions().size(), 3u);
  EXPECT_EQ(fake.Questions()[0].buttons, (std::vector<std::string>{"Quit and Stop", "Cancel"}));
  EXPECT_EQ(fake.OpenedUrls(), (std::vector<std::string>{"https://velmora.dev/"}));
  ASSERT_EQ(fake.Events().size(), 1u);
  EXPECT_EQ(fake.Events()[0].name, "instance:status");
  EXPECT_EQ(fake.Events()[0].args, nlohmann::ordered_json({"id-1", "running"}));
}

}  // namespace
}  // namespace velmora::testing
