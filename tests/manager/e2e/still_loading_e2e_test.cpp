// "Still loading" is said of a server only when it is: when its engine says
// so, or when it does real work. A live Redis that answers PING with
// -NOAUTH (a password set on it) and otherwise only ticks its timer is
// neither, and a start never leaves its row "starting" over it.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;

class StillLoadingE2E : public EngineDistTest {};

TEST_F(StillLoadingE2E, ARedisThatAsksForAPasswordIsNotStillLoading) {
  domain::Instance inst;
  {
    auto m = Build();
    ASSERT_TRUE(m);
    inst = CreateStarted(*m, "redis", "locked");
    ASSERT_FALSE(inst.id.empty());
    auto set = RunClient(BinDir(inst), "redis-cli",
                         {"-p", std::to_string(inst.port), "config", "set", "requirepass",
                          "secret"});
    ASSERT_TRUE(set.Ok()) << set.output;
    auto ping = RunClient(BinDir(inst), "redis-cli", {"-p", std::to_string(inst.port), "ping"});
    ASSERT_NE(ping.output.find("NOAUTH"), std::string::npos) << ping.output;
  }
  // The app relaunched: its server is still there, and answers no PING.
  auto m = Build();
  ASSERT_TRUE(m);
  Status started = m->StartInstance(inst.id);
  const std::string said = started ? std::string() : started.error().Text();
  EXPECT_EQ(said.find("still loading"), std::string::npos) << said;
  const std::string status = m->GetInstance(inst.id)->status;
  EXPECT_NE(status, "starting");
  if (started) {
    EXPECT_EQ(status, "running");
  } else {
    EXPECT_TRUE(said.ends_with("did not become ready within timeout")) << said;
    EXPECT_EQ(status, "error");
  }
  (void)m->StopInstance(inst.id);
}

}  // namespace
}  // namespace velmora::manager::testing
