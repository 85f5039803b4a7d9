#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "engines/ownership.h"
#include "manager/manager_fixture.h"
#include "manager/task_group.h"
#include "manager/uuid.h"

namespace velmora::manager {
namespace {

TEST(NewUUID, IsVersionFourLowerCaseAndUnique) {
  static const std::regex kForm(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->size(), 36u);
    EXPECT_TRUE(std::regex_match(*id, kForm)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Dev DB  ", "Dev DB"},
      {"\t\n\r\v\f x \n", "x"},
      {"\u00a0\u3000name\u2003", "name"},
      {"   ", ""},
      {"a  b", "a  b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, ToLowerFoldsUnicodeAndKeepsBadBytes) {
  EXPECT_EQ(ToLower("Postgres 17.0 (2)"), "postgres 17.0 (2)");
  EXPECT_EQ(ToLower("ÄÖÜ ÉCOLE ΣΑΣ"), "äöü école σασ");
  EXPECT_EQ(ToLower(std::string("A\xff"
                                "B")),
            std::string("a\xff"
                        "b"));
}

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesSpawnedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    for (int i = 0; i < 8; ++i) {
      group.Spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++ran;
      });
    }
    group.Spawn([&] {
      group.Spawn([&] { ++ran; });
      ++ran;
    });
    group.Wait();
    EXPECT_EQ(ran.load(), 10);
    group.Spawn([&] { ++ran; });
  }  // the destructor joins the last one
  EXPECT_EQ(ran.load(), 11);
}

// The command line a process shows in /proc, arguments joined by spaces.
std::string ShownCommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

using testing::ManagerTest;

// The tests' servers are judged by their command lines, which the kernel
// shows only once the new program is loaded, a moment after the spawner
// goes on. A server handed out before then is nobody's, and a loaded
// machine stretches that moment past whatever the test does next.
TEST_F(ManagerTest, SleepersShowTheirCommandLineFromTheStart) {
  for (int i = 0; i < 20; ++i) {
    const std::int64_t pid = OurServer();
    ASSERT_GT(pid, 0);
    const std::string config = paths::InstancePath(server_ids_[pid]) + "/config";
    EXPECT_TRUE(engines::IsInstanceServer(pid, {config})) << i << ": " << ShownCommandLine(pid);
  }
  auto stranger = testing::SpawnSleeper("/bin/sleep");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(ShownCommandLine(stranger->Pid()), "/bin/sleep 60");
}

}  // namespace
}  // namespace velmora::manager
