// The tests' start on real engines when the manager's wait for the server
// runs out first, as it does on a heavily loaded machine.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/clock.h"
#include "manager/e2e/e2e_support.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;

// Real time, except that every pause of the health wait takes all of its
// 15 s: each start runs out of time at its first pause, while its server is
// still on its way up.
class EachPauseTakesTheWholeWait final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now() + skipped_.load() * 15s; }
  void Sleep(std::chrono::milliseconds) override { ++skipped_; }

 private:
  std::atomic<int> skipped_{0};
};

class StartReadyE2E : public EngineDistTest {};

TEST_F(StartReadyE2E, AStartWhoseWaitRanOutCountsOnceItsServerAnswers) {
  Options o;
  o.ctx = shell_;
  o.clock = std::make_shared<EachPauseTakesTheWholeWait>();
  auto made = New(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<Manager> m = std::move(*made);
  m->WaitForBackgroundTasks();
  domain::Instance inst = CreateSetUp(*m, "mariadb", "slow");
  ASSERT_FALSE(inst.id.empty());
  shell_->Clear();

  ASSERT_TRUE(StartReady(*m, inst.id));
  auto row = ToOptional(m->GetInstance(inst.id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "running");
  EXPECT_TRUE(velmora::testing::Alive(static_cast<pid_t>(row->pid)));
  // The manager did give up on the start; the one server it launched is
  // the one that now runs.
  std::vector<std::string> statuses;
  for (const auto& e : shell_->Events("instance:status")) {
    statuses.push_back(e.args[1].get<std::string>());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"starting", "error", "running"}));
  EXPECT_EQ(ProcessesUnder(paths::EnginesRoot()),
            (std::vector<pid_t>{static_cast<pid_t>(row->pid)}));
  const std::string bin = paths::Join({paths::EnginePath("mariadb", row->version), "bin"});
  auto query = RunClient(bin, "mariadb",
                         {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P",
                          std::to_string(row->port), "-u", "root", "-N", "-B", "-e", "SELECT 42"});
  EXPECT_EQ(query.output, "42\n");
  ASSERT_TRUE(m->StopInstance(inst.id));
}

}  // namespace
}  // namespace velmora::manager::testing
