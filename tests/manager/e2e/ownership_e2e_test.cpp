// Real engines and real strangers: servers that are not ours sit on our
// instances' ports and must survive everything the manager does; our own
// servers must be truly gone when the manager says "stopped", and the
// start-up repair must not hold up the first requests.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "app/app.h"
#include "engines/ownership.h"
#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "ports/tcp.h"
#include "store/store.h"
#include "support/engine_sandbox.h"
#include "support/enginedist.h"
#include "support/fake_shell.h"
#include "support/free_port.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::RecordedEvent;
using velmora::testing::RecordingShell;
using velmora::testing::WaitUntil;

constexpr const char* kDebianPg = "/usr/lib/postgresql/15/bin";

class OwnershipE2E : public EngineDistTest {
 protected:
  void TearDown() override {
    EngineDistTest::TearDown();
    for (auto& p : strangers_) (void)p.SignalGroup(SIGKILL);
  }

  // Creates an instance and waits for its set-up.
  domain::Instance Create(Manager& m, const std::string& engine, const std::string& name) {
    return CreateSetUp(m, engine, name);
  }

  // Starts somebody else's program; it is killed at teardown.
  std::optional<pid_t> Stranger(engines::SpawnOptions o) {
    o.output = engines::OutputMode::kDiscard;
    auto p = engines::Process::Spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (!p) return std::nullopt;
    strangers_.push_back(std::move(*p));
    return strangers_.back().Pid();
  }

  std::vector<engines::Process> strangers_;
};

// One stranger on one port, and how to tell that it is still alive and well.
struct Foreign {
  std::string kind;
  int port = 0;
  pid_t pid = 0;  // 0 for the plain listener, which lives in this process
  std::function<bool()> answers;
};

// Every stored status, on rows of PostgreSQL and Redis whose ports strangers
// hold, through the repair, Start, Stop, StopAll, delete and quit: no
// stranger is touched, and each row ends in a truthful status.
TEST_F(OwnershipE2E, ForeignServersSurviveEveryOperationInEveryStatus) {
  domain::Instance pg, redis;
  {
    auto m = Build();
    ASSERT_TRUE(m);
    pg = Create(*m, "postgresql", "pg-template");
    redis = Create(*m, "redis", "redis-template");
    ASSERT_FALSE(pg.id.empty() || redis.id.empty());
    m->WaitForBackgroundTasks();
  }

  // The strangers: Debian's own Redis and PostgreSQL, run from outside our
  // engines folder, and a plain TCP listener.
  std::vector<Foreign> foreign;
  {
    Foreign f{"redis-server", velmora::testing::FreePort(), 0, nullptr};
    engines::SpawnOptions o;
    o.path = "/usr/bin/redis-server";
    o.args = {"--port", std::to_string(f.port), "--bind", "127.0.0.1", "--save", "",
              "--appendonly", "no"};
    o.working_dir = tmp_.path().string();
    auto pid = Stranger(o);
    ASSERT_TRUE(pid);
    f.pid = *pid;
    f.answers = [port = f.port] {
      return RunClient("/usr/bin", "redis-cli", {"-p", std::to_string(port), "ping"})
                 .output.find("PONG") != std::string::npos;
    };
    foreign.push_back(f);
  }
  {
    Foreign f{"postgres", velmora::testing::FreePort(), 0, nullptr};
    std::string data = tmp_.Sub("foreign-pg");
    auto init = RunClient(kDebianPg, "initdb", {"-D", data, "-A", "trust", "-U", "postgres"});
    ASSERT_TRUE(init.Ok()) << init.output;
    engines::SpawnOptions o;
    o.path = std::string(kDebianPg) + "/postgres";
    o.args = {"-D", data, "-p", std::to_string(f.port), "-c", "listen_addresses=127.0.0.1",
              "-c", "unix_socket_directories="};
    auto pid = Stranger(o);
    ASSERT_TRUE(pid);
    f.pid = *pid;
    f.answers = [port = f.port] {
      return RunClient(kDebianPg, "pg_isready", {"-h", "127.0.0.1", "-p", std::to_string(port)})
          .Ok();
    };
    foreign.push_back(f);
  }
  std::optional<ports::Socket> listener;
  {
    Foreign f{"listener", velmora::testing::FreePort(), 0, nullptr};
    auto l = ports::ListenLoopback(f.port);
    ASSERT_TRUE(l);
    listener.emplace(std::move(*l));
    f.answers = [port = f.port] { return ports::DialLoopback(port, 300ms).has_value(); };
    foreign.push_back(f);
  }
  for (const auto& f : foreign) {
    ASSERT_TRUE(WaitUntil(f.answers, 30s)) << f.kind << " did not come up";
  }
  auto all_alive = [&]() -> ::testing::AssertionResult {
    for (const auto& f : foreign) {
      if (f.pid > 0 && !velmora::testing::Alive(f.pid)) {
        return ::testing::AssertionFailure() << f.kind << " was killed";
      }
      if (!f.answers()) return ::testing::AssertionFailure() << f.kind << " stopped answering";
    }
    return ::testing::AssertionSuccess();
  };

  // Rows: each engine on each stranger's port, in each status; a row in
  // "error" also names the stranger's pid, as a stale pid could.
  struct Row {
    domain::Instance inst;
    std::string stored;
  };
  std::vector<Row> rows;
  const std::vector<std::string> statuses = {"running", "starting", "stopping", "stopped",
                                             "error"};
  {
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    int n = 0;
    for (const auto& f : foreign) {
      for (const domain::Instance* tpl : {&pg, &redis}) {
        for (const std::string& status : statuses) {
          domain::Instance inst = *tpl;
          inst.id = fmt::format("f0000000-0000-4000-8000-{:012d}", ++n);
          inst.name = fmt::format("{} on {} ({})", tpl->engine, f.kind, status);
          inst.port = f.port;
          inst.status = status;
          inst.pid = status == "error" ? f.pid : 0;
          ASSERT_TRUE((*st)->SaveInstance(inst));
          rows.push_back({inst, status});
        }
      }
    }
    (void)(*st)->Close();
  }
  auto restore = [&] {
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    for (auto& r : rows) ASSERT_TRUE((*st)->SaveInstance(r.inst));
    (void)(*st)->Close();
  };
  // Puts one row's stored status back behind the manager's back.
  auto as_stored = [](const Row& r) -> ::testing::AssertionResult {
    auto st = store::Open(paths::AppDataRoot());
    if (!st) return ::testing::AssertionFailure() << st.error().Text();
    auto written = (*st)->UpdateStatus(r.inst.id, r.stored, r.inst.pid);
    (void)(*st)->Close();
    if (!written) return ::testing::AssertionFailure() << written.error().Text();
    return ::testing::AssertionSuccess();
  };
  // Nothing of ours ever runs on these ports: whatever was stored, the truth
  // is "stopped"; "error" stays until the user acts on it.
  auto settled = [](const std::string& stored) {
    return stored == "error" ? "error" : "stopped";
  };

  // The repair.
  auto m = Build();
  ASSERT_TRUE(m);
  for (const auto& r : rows) {
    EXPECT_EQ(m->GetInstance(r.inst.id)->status, settled(r.stored)) << r.inst.name;
  }
  EXPECT_TRUE(all_alive()) << "after the repair";

  // Start: the port is taken, and nothing changes.
  for (const auto& r : rows) {
    if (r.stored == "running") continue;  // repaired to "stopped": the same as the row below
    auto s = m->StartInstance(r.inst.id);
    ASSERT_FALSE(s) << r.inst.name;
    EXPECT_TRUE(s.error().Text().starts_with("port conflict: ")) << s.error().Text();
    EXPECT_EQ(m->GetInstance(r.inst.id)->status, settled(r.stored)) << r.inst.name;
  }
  EXPECT_TRUE(all_alive()) << "after Start";

  // Stop, from every stored status.
  m.reset();
  restore();
  m = Build();
  ASSERT_TRUE(m);
  for (const auto& r : rows) {
    // Undo the repair: the row is as stored when the stop comes.
    ASSERT_TRUE(as_stored(r));
    ASSERT_TRUE(m->StopInstance(r.inst.id)) << r.inst.name;
    EXPECT_EQ(m->GetInstance(r.inst.id)->status, "stopped") << r.inst.name;
    EXPECT_EQ(m->GetInstance(r.inst.id)->pid, 0) << r.inst.name;
  }
  EXPECT_TRUE(all_alive()) << "after Stop";

  // StopAll, and quit (stop-all with results, then the store closed), from
  // every stored status at once. An "error" row counts as active when it
  // names a pid (the stranger's): that one ends "stopped"; without one it is
  // left alone.
  auto after_stop_all = [](const Row& r) {
    return r.stored == "error" && r.inst.pid == 0 ? "error" : "stopped";
  };
  for (const char* how : {"StopAll", "quit"}) {
    SCOPED_TRACE(how);
    m.reset();
    restore();
    if (std::string(how) == "StopAll") {
      m = Build();
      ASSERT_TRUE(m);
      for (const auto& r : rows) {
        ASSERT_TRUE(as_stored(r));
      }
      auto out = m->StopAllWithResults();
      EXPECT_TRUE(out.status) << out.status.error().Text();
      for (const auto& r : out.results) EXPECT_TRUE(r.success) << r.name << ": " << r.error;
      for (const auto& r : rows) {
        EXPECT_EQ(m->GetInstance(r.inst.id)->status, after_stop_all(r)) << r.inst.name;
      }
    } else {
      app::AppOptions o;
      o.exit = [](int) {};
      o.diag = [](std::string_view) {};
      auto application = app::App::NewApp(std::move(o));
      velmora::testing::FakeShell shell;
      application->startup(shell);
      application->shutdown(shell);
      app::setGlobalApp(nullptr);
      application.reset();
      m = Build();
      ASSERT_TRUE(m);
      for (const auto& r : rows) {
        EXPECT_EQ(m->GetInstance(r.inst.id)->status, after_stop_all(r)) << r.inst.name;
      }
    }
    EXPECT_TRUE(all_alive()) << "after " << how;
  }

  // Delete, from every stored status: nothing blocks it, nothing is touched.
  m.reset();
  restore();
  m = Build();
  ASSERT_TRUE(m);
  for (const auto& r : rows) {
    ASSERT_TRUE(as_stored(r));
    ASSERT_TRUE(m->DeleteInstance(r.inst.id)) << r.inst.name;
    EXPECT_FALSE(m->GetInstance(r.inst.id)) << r.inst.name;
  }
  EXPECT_TRUE(all_alive()) << "after delete";
  // The templates' own servers never ran.
  EXPECT_TRUE(ProcessesUnder(paths::EnginesRoot()).empty());
}

// A stopped instance whose port another program took can be moved, and its
// stop touches nothing; once moved it starts.
TEST_F(OwnershipE2E, AStoppedInstanceCanLeaveAPortAStrangerTook) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = Create(*m, "redis", "moved");
  ASSERT_FALSE(inst.id.empty());
  auto listener = ports::ListenLoopback(static_cast<int>(inst.port));
  ASSERT_TRUE(listener);
  auto blocked = m->StartInstance(inst.id);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("port conflict: ")) << blocked.error().Text();
  const int port = velmora::testing::FreePort();
  ASSERT_TRUE(m->UpdateInstance(inst.id, inst.name, port));
  ASSERT_TRUE(StartReady(*m, inst.id));
  EXPECT_EQ(m->GetInstance(inst.id)->status, "running");
  // Our own server, by contrast, holds its port.
  auto held = m->UpdateInstance(inst.id, inst.name, velmora::testing::FreePort());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Text(),
            "cannot change port while database is running; please stop it first");
  ASSERT_TRUE(m->StopInstance(inst.id));
  EXPECT_TRUE(ports::DialLoopback(static_cast<int>(inst.port), 300ms)) << "the listener is gone";
}

// "Stopped" means the server's process is gone: a start right after every
// stop succeeds.
TEST_F(OwnershipE2E, StopThenStartAtOnceTwentyTimes) {
  auto m = Build();
  ASSERT_TRUE(m);
  for (const std::string engine : {"mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    domain::Instance inst = Create(*m, engine, engine + "-cycled");
    ASSERT_FALSE(inst.id.empty());
    ASSERT_TRUE(StartReady(*m, inst.id));
    for (int i = 0; i < 20; ++i) {
      const std::int64_t pid = m->GetInstance(inst.id)->pid;
      ASSERT_GT(pid, 0);
      Status stopped = m->StopInstance(inst.id);
      ASSERT_TRUE(stopped) << "round " << i << ": " << stopped.error().Text();
      EXPECT_FALSE(velmora::testing::Alive(static_cast<pid_t>(pid)))
          << "round " << i << ": the server outlived its stop";
      ASSERT_TRUE(StartReady(*m, inst.id)) << "round " << i;
      ASSERT_EQ(m->GetInstance(inst.id)->status, "running");
    }
    ASSERT_TRUE(m->StopInstance(inst.id));
  }
}

// The repair's verdicts are right, and the manager already answers while it
// is still at work.
TEST_F(OwnershipE2E, RepairRunsBehindAUsableManager) {
  domain::Instance died, alive;
  std::vector<domain::Instance> filler;
  {
    auto m = Build();
    ASSERT_TRUE(m);
    died = Create(*m, "postgresql", "died");
    alive = Create(*m, "redis", "alive");
    ASSERT_TRUE(StartReady(*m, died.id));
    ASSERT_TRUE(StartReady(*m, alive.id));
    died = *m->GetInstance(died.id);
    alive = *m->GetInstance(alive.id);
    ASSERT_TRUE(m->Close());
  }  // the manager goes; its servers run on
  ASSERT_EQ(::kill(static_cast<pid_t>(died.pid), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !velmora::testing::Alive(static_cast<pid_t>(died.pid)); },
                        10s));
  {
    // Many more rows left "running" by that session, so the repair has work.
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    for (int i = 0; i < 300; ++i) {
      domain::Instance row = died;
      row.id = fmt::format("e0000000-0000-4000-8000-{:012d}", i);
      row.name = fmt::format("filler {}", i);
      row.port = 1024 + i;
      row.pid = 0;
      ASSERT_TRUE((*st)->SaveInstance(row));
      filler.push_back(row);
    }
    (void)(*st)->Close();
  }

  auto shell = std::make_shared<RecordingShell>();
  Options o;
  o.ctx = shell;
  auto built = New(std::move(o));
  ASSERT_TRUE(built) << built.error().Text();
  std::unique_ptr<Manager> m = std::move(*built);
  // Usable at once: a reader that follows the events is answered from what
  // is stored, without waiting for the repair.
  auto listed = m->ListInstances();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 302u);
  EXPECT_TRUE(m->GetOpenInMenuBar());
  m->WaitForRepair();
  EXPECT_EQ(m->GetInstance(died.id)->status, "stopped");
  EXPECT_EQ(m->GetInstance(died.id)->pid, 0);
  EXPECT_EQ(m->GetInstance(alive.id)->status, "running");
  EXPECT_EQ(m->GetInstance(alive.id)->pid, alive.pid);
  for (const auto& row : filler) ASSERT_EQ(m->GetInstance(row.id)->status, "stopped");
  // Every row the repair changed was announced.
  size_t announced = 0;
  for (const auto& e : shell->Events("instance:status")) {
    if (e.args[1] == "stopped") ++announced;
  }
  EXPECT_EQ(announced, 301u);
  ASSERT_TRUE(m->StopAll());
  EXPECT_EQ(m->GetInstance(alive.id)->status, "stopped");
}

}  // namespace
}  // namespace velmora::manager::testing
