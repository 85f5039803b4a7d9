// Real servers whose engine tool cannot deliver a stop: a password the user
// set turns redis-cli and mariadb-admin away. The stop goes to the server's
// own clean-shutdown signal at once: it returns within moments, the row
// reads "stopped", nothing is said of force, and every key is kept.

#include <signal.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/progress.h"
#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "support/redis_fill.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Alive;
using velmora::testing::WaitUntil;

class StopBySignalE2E : public EngineDistTest {
 protected:
  // Stops `inst` through the manager. A stop that has not returned within a
  // bound far past the stall limit is failed, and its server is killed so
  // that the call returns and the test ends.
  Status StopWithin(Manager& m, const domain::Instance& inst, std::chrono::nanoseconds& took) {
    const auto began = std::chrono::steady_clock::now();
    auto stop = std::async(std::launch::async, [&] { return m.StopInstance(inst.id); });
    if (stop.wait_for(engines::kStallLimit * 4) != std::future_status::ready) {
      ADD_FAILURE() << "the stop is still waiting on a server that was told nothing";
      ::kill(static_cast<pid_t>(inst.pid), SIGKILL);
    }
    Status stopped = stop.get();
    took = std::chrono::steady_clock::now() - began;
    return stopped;
  }

  // The stop of `inst` returns well within the stall limit, its server has
  // gone, its row reads "stopped" and nothing is said of force.
  void ExpectStopsAtOnce(Manager& m, const domain::Instance& inst) {
    std::chrono::nanoseconds took{};
    Status stopped = StopWithin(m, inst, took);
    EXPECT_TRUE(stopped) << stopped.error().Text();
    EXPECT_LT(took, engines::kStallLimit);
    EXPECT_EQ(m.GetInstance(inst.id)->status, "stopped");
    EXPECT_FALSE(Alive(static_cast<pid_t>(inst.pid)));
    EXPECT_EQ(ErrorsOf(inst.id), std::vector<std::string>{});
  }
};

TEST_F(StopBySignalE2E, ARedisWithAPasswordStopsAtOnceAndKeepsEveryKey) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = CreateStarted(*m, "redis", "guarded redis");
  ASSERT_FALSE(inst.id.empty());
  constexpr int kKeys = 20000;
  ASSERT_EQ(velmora::testing::FillRedis(inst.port, kKeys), static_cast<std::size_t>(kKeys));
  const std::string port = std::to_string(inst.port);
  auto guard = RunClient(BinDir(inst), "redis-cli",
                         {"-p", port, "config", "set", "requirepass", "secret"});
  ASSERT_EQ(guard.output, "OK\n");
  shell_->Clear();

  ExpectStopsAtOnce(*m, inst);

  // The start rewrites redis.conf: the password set by hand is gone.
  ASSERT_TRUE(StartReady(*m, inst.id));
  inst = *m->GetInstance(inst.id);
  auto size = RunClient(BinDir(inst), "redis-cli", {"-p", std::to_string(inst.port), "dbsize"});
  ASSERT_TRUE(size.Ok()) << size.output;
  EXPECT_EQ(size.output, fmt::format("{}\n", kKeys));
  ASSERT_TRUE(m->StopInstance(inst.id));
}

TEST_F(StopBySignalE2E, AMariadbWithARootPasswordStopsAtOnce) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = CreateStarted(*m, "mariadb", "guarded mariadb");
  ASSERT_FALSE(inst.id.empty());
  const std::string port = std::to_string(inst.port);
  const std::vector<std::string> as_root = {"--no-defaults", "--protocol=tcp", "-u", "root",
                                            "-h", "127.0.0.1", "-P", port};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = as_root;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto made = RunClient(BinDir(inst), "mariadb",
                        with({"-e", "CREATE DATABASE kept; CREATE TABLE kept.t (v INT); "
                                    "INSERT INTO kept.t VALUES (42)"}));
  ASSERT_TRUE(made.Ok()) << made.output;
  // Every root account gets the password: which of them a connection from
  // 127.0.0.1 matches is the server's choice.
  auto hosts = RunClient(BinDir(inst), "mariadb",
                         with({"-N", "-e", "SELECT host FROM mysql.user WHERE user = 'root'"}));
  ASSERT_TRUE(hosts.Ok()) << hosts.output;
  std::string alter;
  std::istringstream lines(hosts.output);
  for (std::string host; std::getline(lines, host);) {
    if (!host.empty()) alter += "ALTER USER 'root'@'" + host + "' IDENTIFIED BY 'secret'; ";
  }
  ASSERT_FALSE(alter.empty()) << hosts.output;
  auto guard = RunClient(BinDir(inst), "mariadb", with({"-e", alter}));
  ASSERT_TRUE(guard.Ok()) << guard.output;
  auto turned_away = RunClient(BinDir(inst), "mariadb-admin", with({"status"}));
  ASSERT_FALSE(turned_away.Ok()) << turned_away.output;
  ASSERT_NE(turned_away.output.find("Access denied"), std::string::npos) << turned_away.output;
  shell_->Clear();

  ExpectStopsAtOnce(*m, inst);

  // The server shut down cleanly: it starts again with its data, and a
  // second stop goes the same way.
  ASSERT_TRUE(StartReady(*m, inst.id));
  inst = *m->GetInstance(inst.id);
  auto read = RunClient(
      BinDir(inst), "mariadb",
      {"--no-defaults", "--protocol=tcp", "-u", "root", "-psecret", "-h", "127.0.0.1", "-P",
       std::to_string(inst.port), "-N", "-e", "SELECT v FROM kept.t"});
  ASSERT_TRUE(read.Ok()) << read.output;
  EXPECT_EQ(read.output, "42\n");
  std::chrono::nanoseconds took{};
  Status again = StopWithin(*m, inst, took);
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped");
}

}  // namespace
}  // namespace velmora::manager::testing
