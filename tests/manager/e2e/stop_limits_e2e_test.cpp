// Stops of real servers that cannot be stopped the usual way: a frozen
// server is ended within the stop's limit, and a server whose engine tools
// have gone is still asked to shut down cleanly rather than killed.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "engines/engine_runner.h"
#include "engines/progress.h"
#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "support/engine_sandbox.h"
#include "support/fake_shell.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::WaitUntil;

// The line each engine writes to its log as the last step of a clean
// shutdown; a killed server never gets to write it.
struct CleanEnd {
  std::string engine;
  std::string log;  // in the instance's log folder
  std::string line;
};

void PrintTo(const CleanEnd& c, std::ostream* os) { *os << c.engine; }

const CleanEnd kEngines[] = {
    {"postgresql", "server.log", "database system is shut down"},
    {"mariadb", "mariadb.log", "Shutdown complete"},
    {"redis", "redis.log", "ready to exit, bye bye"},
};

// Stops (SIGSTOP) the server `pid` and every process descended from it,
// each before its children are looked for, so none of them works on: a
// server's workers (a PostgreSQL's checkpointer and writers) are the
// server's as much as its first process.
void FreezeServer(pid_t pid) {
  std::vector<pid_t> pending{pid};
  while (!pending.empty()) {
    const pid_t p = pending.back();
    pending.pop_back();
    (void)::kill(p, SIGSTOP);  // one that has just ended needs no stopping
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t child = 0; in >> child;) pending.push_back(child);
    }
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StopLimitsE2E : public EngineDistTest, public ::testing::WithParamInterface<CleanEnd> {
 protected:
  // A running instance of the engine under test, read back with its pid.
  domain::Instance Running(Manager& m, const std::string& name) {
    domain::Instance inst = CreateSetUp(m, GetParam().engine, name);
    if (inst.id.empty()) return inst;
    EXPECT_TRUE(StartReady(m, inst.id));
    return ToOptional(m.GetInstance(inst.id)).value_or(domain::Instance{});
  }

  // Stops `inst`, giving the stop `limit`. A stop still under way then is
  // released by killing its server, so the test ends either way; false in
  // that case.
  bool StopWithin(Manager& m, const domain::Instance& inst, std::chrono::seconds limit,
                  Status& result) {
    auto stop = std::async(std::launch::async, [&] { return m.StopInstance(inst.id); });
    const bool in_time = stop.wait_for(limit) == std::future_status::ready;
    if (!in_time) {
      ::kill(-static_cast<pid_t>(inst.pid), SIGKILL);
      ::kill(static_cast<pid_t>(inst.pid), SIGKILL);
    }
    result = stop.get();
    return in_time;
  }
};

// A frozen server answers nothing, does no work and never exits on request;
// the stop kills it once it has done nothing for the stall limit (SIGKILL
// reaches a stopped process), the row and the process table agree, and the
// call says that the server was ended by force.
TEST_P(StopLimitsE2E, AFrozenServerIsStoppedWithinTheStopLimit) {
  auto m = Build();
  ASSERT_TRUE(m);
  const domain::Instance inst = Running(*m, "frozen");
  ASSERT_GT(inst.pid, 0);
  FreezeServer(static_cast<pid_t>(inst.pid));

  Status stopped = Ok();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopWithin(*m, inst, engines::kStallLimit + 10s, stopped))
      << "the stop waited on the frozen server";
  EXPECT_LT(std::chrono::steady_clock::now() - began, engines::kStallLimit + 10s);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kEndedByForce)) << stopped.error().Text();
  EXPECT_NE(stopped.error().Text().find("server ended by force after 15 s without progress"),
            std::string::npos)
      << stopped.error().Text();
  EXPECT_TRUE(
      WaitUntil([&] { return !velmora::testing::Alive(static_cast<pid_t>(inst.pid)); }, 5s));
  EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped");
  EXPECT_EQ(m->GetInstance(inst.id)->pid, 0);
}

// With its engine's folder removed while it runs, the server is asked by
// signal to shut down and does so cleanly (Redis saving its data), rather
// than being killed.
TEST_P(StopLimitsE2E, WithoutItsToolsAServerStillShutsDownCleanly) {
  auto m = Build();
  ASSERT_TRUE(m);
  const domain::Instance inst = Running(*m, "orphaned");
  ASSERT_GT(inst.pid, 0);
  std::filesystem::remove_all(paths::EnginePath(inst.engine, inst.version));

  Status stopped = Ok();
  EXPECT_TRUE(StopWithin(*m, inst, engines::kStallLimit + 10s, stopped));
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_FALSE(velmora::testing::Alive(static_cast<pid_t>(inst.pid)));
  EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped");
  const std::string log = ReadAll(paths::Join({inst.log_dir, GetParam().log}));
  EXPECT_NE(log.find(GetParam().line), std::string::npos) << log;
}

// A quit with frozen servers ends well before the watchdog (25 s) would end
// the process, and leaves none of them behind.
class QuitLimitsE2E : public EngineDistTest {};

TEST_F(QuitLimitsE2E, AQuitWithFrozenServersEndsBeforeTheWatchdog) {
  std::vector<domain::Instance> frozen;
  {
    auto m = Build();
    ASSERT_TRUE(m);
    for (const std::string engine : {"redis", "postgresql", "mariadb"}) {
      domain::Instance inst = CreateSetUp(*m, engine, "frozen " + engine);
      ASSERT_TRUE(StartReady(*m, inst.id));
      inst = *m->GetInstance(inst.id);
      FreezeServer(static_cast<pid_t>(inst.pid));
      frozen.push_back(inst);
    }
  }
  app::AppOptions o;
  o.exit = [](int) {};
  o.diag = [](std::string_view) {};
  auto application = app::App::NewApp(std::move(o));
  velmora::testing::FakeShell shell;
  application->startup(shell);
  const auto began = std::chrono::steady_clock::now();
  auto quit = std::async(std::launch::async, [&] { application->shutdown(shell); });
  const bool in_time = quit.wait_for(40s) == std::future_status::ready;
  if (!in_time) {
    for (const auto& inst : frozen) ::kill(static_cast<pid_t>(inst.pid), SIGKILL);
  }
  quit.get();
  EXPECT_TRUE(in_time);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 25s);
  app::setGlobalApp(nullptr);
  application.reset();

  auto m = Build();
  ASSERT_TRUE(m);
  for (const auto& inst : frozen) {
    EXPECT_TRUE(
        WaitUntil([&] { return !velmora::testing::Alive(static_cast<pid_t>(inst.pid)); }, 5s))
        << inst.name;
    EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped") << inst.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, StopLimitsE2E, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return info.param.engine; });

}  // namespace
}  // namespace velmora::manager::testing
