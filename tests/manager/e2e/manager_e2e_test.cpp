// The manager on real engines: PostgreSQL, MariaDB and Redis downloaded from
// the local engine distribution, created, started, queried and stopped.

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "ports/tcp.h"
#include "store/store.h"
#include "support/enginedist.h"
#include "support/free_port.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::RecordedEvent;
using velmora::testing::RecordingShell;

// Adds to the engine distribution fixture a wait on the recording shell's events, so a test can
// block until a background set-up has reported how it ended instead of polling the manager's rows.
class ManagerE2E : public EngineDistTest {
 protected:
  // Waits until the set-up task of `id` has reported its end.
  bool WaitSetup(const std::string& id, std::chrono::seconds limit = 240s) {
    // The predicate scans the whole recorded list on each call, so an end reported before the wait
    // began still counts; it looks for an instance:status event whose first argument is `id` and
    // whose second is "stopped" or "error", and the shell's own result is returned as is.
    return shell_->WaitUntil(
        [&](const std::vector<RecordedEvent>& events) {
          for (const auto& e : events) {
            if (e.name == "instance:status" && e.args[0] == id &&
                (e.args[1] == "stopped" || e.args[1] == "error")) {
              return true;
            }
          }
          return false;
        },
        limit);
  }
};

// The events one instance's creation produced, in order: its engine's
// progress, its own status and errors, and the completion of its engine.
std::vector<RecordedEvent> EventsOf(const std::vector<RecordedEvent>& all,
                                    const domain::Instance& inst) {
  // A download:progress event carries an object whose "engine" field is matched, while
  // download:complete and download:error carry the engine name itself and instance events carry
  // the id; two instances of one engine therefore share the same download events.
  std::vector<RecordedEvent> out;
  for (const auto& e : all) {
    bool mine = false;
    if (e.name == "download:progress") mine = e.args[0]["engine"] == inst.engine;
    if (e.name == "download:complete" || e.name == "download:error")
      mine = e.args[0] == inst.engine;
    if (e.name == "instance:status" || e.name == "instance:error") mine = e.args[0] == inst.id;
    if (mine) out.push_back(e);
  }
  return out;
}

std::string Query(const domain::Instance& inst) {
  std::string bin = paths::Join({paths::EnginePath(inst.engine, inst.version), "bin"});
  engines::ToolRun run;
  std::string port = std::to_string(inst.port);
  if (inst.engine == "postgresql") {
    run = RunClient(bin, "psql",
                    {"-h", "127.0.0.1", "-p", port, "-U", "postgres", "-d", "postgres", "-tAc",
                     "select 40 + 2"});
  } else if (inst.engine == "mariadb") {
    run = RunClient(bin, "mariadb",
                    {"--no-defaults", "-h", "127.0.0.1", "-P", port, "-u", "root", "-N", "-B", "-e",
                     "select 40 + 2"});
  } else {
    run = RunClient(bin, "redis-cli", {"-p", port, "eval", "return 40 + 2", "0"});
  }
  // On failure the client's error text and whatever it printed come back as the result, so a
  // failed find of "42" shows the reason in the test output.
  if (!run.Ok()) return "failed: " + run.status.error().Text() + "\n" + run.output;
  return run.output;
}

// One instance per engine, each created as "latest"; every set-up is awaited before any event list
// is read, so the order checks below see each creation's complete sequence.
TEST_F(ManagerE2E, CreateStartQueryAndStopAllOnRealEngines) {
  auto m = Build();
  ASSERT_TRUE(m);
  const std::vector<std::string> engines = {"postgresql", "mariadb", "redis"};
  std::vector<domain::Instance> created;
  for (const std::string& engine : engines) {
    auto inst = m->CreateInstance({"", engine, "latest", velmora::testing::FreePort()});
    ASSERT_TRUE(inst) << engine << ": " << inst.error().Text();
    EXPECT_EQ(inst->status, "downloading");
    // CreateInstance has already replaced "latest" with a concrete version by the time it returns.
    EXPECT_NE(inst->version, "latest") << "the fetched manifest names the version";
    created.push_back(*inst);
  }
  for (const auto& inst : created) ASSERT_TRUE(WaitSetup(inst.id)) << inst.engine;
  // WaitSetup returns on the status event, but download:complete comes after it; waiting for the
  // background tasks keeps that last event from being missed.
  m->WaitForBackgroundTasks();

  const auto all = shell_->Events();
  for (const auto& inst : created) {
    SCOPED_TRACE(inst.engine);
    auto events = EventsOf(all, inst);
    ASSERT_GE(events.size(), 4u);
    // download:progress reports first, then exactly one "initializing" ...
    size_t i = 0;
    std::set<std::string> phases;
    // Collects the phases of the leading progress events up to the first "initializing" one;
    // repeats collapse in the set, so several "downloading" events followed by "verifying" and
    // "extracting" give exactly the three names expected.
    while (i < events.size() && events[i].name == "download:progress" &&
           events[i].args[0]["phase"] != "initializing") {
      phases.insert(events[i].args[0]["phase"].get<std::string>());
      ++i;
    }
    EXPECT_EQ(phases, (std::set<std::string>{"downloading", "verifying", "extracting"}));
    // With `i` on the "initializing" event, two more must follow it before events[i + 1] and
    // events[i + 2] can be read.
    ASSERT_LT(i + 2, events.size());
    EXPECT_EQ(events[i].name, "download:progress");
    EXPECT_EQ(events[i].args[0]["phase"], "initializing");
    EXPECT_EQ(events[i].args[0]["message"], "Initializing database...");
    EXPECT_EQ(events[i].args[0]["percent"], 100);
    // ... then the status, then the completion, and nothing else.
    EXPECT_EQ(events[i + 1].name, "instance:status");
    EXPECT_EQ(events[i + 1].args, nlohmann::ordered_json::array({inst.id, "stopped"}));
    EXPECT_EQ(events[i + 2].name, "download:complete");
    EXPECT_EQ(events[i + 2].args, nlohmann::ordered_json::array({inst.engine, inst.version}));
    // The exact count rules out any further event, such as an instance:error, after the
    // completion.
    EXPECT_EQ(i + 3, events.size());
    EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped");
  }

  for (const auto& inst : created) {
    SCOPED_TRACE(inst.engine);
    ASSERT_TRUE(StartReady(*m, inst.id));
    auto now = m->GetInstance(inst.id);
    EXPECT_EQ(now->status, "running");
    EXPECT_GT(now->pid, 0);
    // Query is run a second time only to put its output in the failure message.
    EXPECT_NE(Query(*now).find("42"), std::string::npos) << Query(*now);
  }
  // Proves the servers run from the engines root, so the emptiness check after stop-all tests
  // something.
  EXPECT_FALSE(ProcessesUnder(paths::EnginesRoot()).empty());

  auto t0 = std::chrono::steady_clock::now();
  Status all_stopped = m->StopAll();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(all_stopped) << all_stopped.error().Text();
  for (const auto& inst : created) EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped");
  // Give the last backends a moment to leave after their postmaster.
  for (int i = 0; i < 50 && !ProcessesUnder(paths::EnginesRoot()).empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ProcessesUnder(paths::EnginesRoot()).empty());
  std::cerr << "stop-all of 3 engines took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(ManagerE2E, TwoConcurrentCreatesForOneVersionMakeOneGet) {
  auto m = Build();
  ASSERT_TRUE(m);
  // The Redis zip's URL path is looked up before the creates, and earlier requests are cleared, so
  // the GET count below covers only these two creations.
  const auto* archive = dist_->Find("redis", "zip");
  ASSERT_TRUE(archive);
  dist_->ClearRequests();
  // Both creations resolve "latest" at the same time; a single GET shows the second shared the
  // first's download, while each still gets its own download:complete.
  auto a = std::async(std::launch::async, [&] {
    return m->CreateInstance({"one", "redis", "latest", velmora::testing::FreePort()});
  });
  auto b = std::async(std::launch::async, [&] {
    return m->CreateInstance({"two", "redis", "latest", velmora::testing::FreePort()});
  });
  auto ia = a.get(), ib = b.get();
  ASSERT_TRUE(ia && ib);
  ASSERT_TRUE(WaitSetup(ia->id));
  ASSERT_TRUE(WaitSetup(ib->id));
  m->WaitForBackgroundTasks();
  EXPECT_EQ(dist_->CountGets(archive->url_path), 1);
  EXPECT_EQ(m->GetInstance(ia->id)->status, "stopped");
  EXPECT_EQ(m->GetInstance(ib->id)->status, "stopped");
  EXPECT_EQ(shell_->Events("download:complete").size(), 2u);
}

TEST_F(ManagerE2E, ANewManagerRepairsWhatTheLastOneLeftBehind) {
  domain::Instance killed, survivor, interrupted, unfinished;
  {
    auto m = Build();
    ASSERT_TRUE(m);
    auto r = m->CreateInstance({"killed", "redis", "latest", velmora::testing::FreePort()});
    auto p = m->CreateInstance({"survivor", "postgresql", "latest", velmora::testing::FreePort()});
    auto i = m->CreateInstance({"interrupted", "redis", "latest", velmora::testing::FreePort()});
    ASSERT_TRUE(r && p && i);
    // Loops over pointers into the three results so each set-up is awaited in turn.
    for (auto* inst : {&*r, &*p, &*i}) ASSERT_TRUE(WaitSetup(inst->id));
    m->WaitForBackgroundTasks();
    ASSERT_TRUE(StartReady(*m, r->id));
    ASSERT_TRUE(StartReady(*m, p->id));
    killed = *m->GetInstance(r->id);
    survivor = *m->GetInstance(p->id);
    interrupted = *i;
    // Close ends the manager without stopping its servers, leaving state for the next manager to
    // repair.
    ASSERT_TRUE(m->Close());
  }  // the manager goes; its servers run on

  // Behind its back: one server killed, one set-up left half done, one row
  // whose engine version never arrived.
  ASSERT_EQ(::kill(static_cast<pid_t>(killed.pid), SIGKILL), 0);
  (void)velmora::testing::WaitUntil([&] { return ::kill(static_cast<pid_t>(killed.pid), 0) != 0; },
                                    30s);
  {
    // The store is written directly, as a crashed session would leave it: one set-up put back to
    // "downloading" and one row whose version was never installed.
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->UpdateStatus(interrupted.id, "downloading", 0));
    unfinished = interrupted;
    unfinished.id = "aaaaaaaa-0000-4000-8000-000000000001";
    unfinished.name = "unfinished";
    unfinished.version = "0.0.0-never";
    unfinished.status = "downloading";
    ASSERT_TRUE((*st)->SaveInstance(unfinished));
    (void)(*st)->Close();
  }

  // Cleared so only the new manager's repair events are compared.
  shell_->Clear();
  auto m = Build();
  ASSERT_TRUE(m);
  // Killed server: "stopped" with pid 0; surviving server: still "running" with the same pid;
  // interrupted row with its engine present: "stopped"; row without an engine: "error".
  EXPECT_EQ(m->GetInstance(killed.id)->status, "stopped");
  EXPECT_EQ(m->GetInstance(killed.id)->pid, 0);
  EXPECT_EQ(m->GetInstance(survivor.id)->status, "running");
  EXPECT_EQ(m->GetInstance(survivor.id)->pid, survivor.pid);
  EXPECT_EQ(m->GetInstance(interrupted.id)->status, "stopped");
  EXPECT_EQ(m->GetInstance(unfinished.id)->status, "error");
  // Each row the repair changed is announced; the survivor's is not changed.
  std::vector<std::string> rendered;
  for (const auto& e : shell_->Events()) rendered.push_back(e.name + " " + e.args.dump());
  const std::string failed = "instance:status [\"" + unfinished.id + "\",\"error\"]";
  std::vector<std::string> want = {
      "instance:status [\"" + killed.id + "\",\"stopped\"]",
      "instance:status [\"" + interrupted.id + "\",\"stopped\"]", failed,
      "instance:error [\"" + unfinished.id +
          "\",\"Database initialization was interrupted or failed on startup\"]"};
  // Compared as multisets because the repair's order across rows is not fixed; only the error
  // message's place directly after its own status event is then required.
  EXPECT_EQ(std::multiset<std::string>(rendered.begin(), rendered.end()),
            std::multiset<std::string>(want.begin(), want.end()));
  auto at = std::find(rendered.begin(), rendered.end(), failed);
  ASSERT_NE(at, rendered.end());
  ASSERT_NE(at + 1, rendered.end());
  EXPECT_EQ(*(at + 1), want[3]);
  ASSERT_TRUE(m->StopAll());
  EXPECT_EQ(m->GetInstance(survivor.id)->status, "stopped");
}

TEST_F(ManagerE2E, ForeignServersOnOurPortsAreNeitherAdoptedNorShutDown) {
  const int redis_port = velmora::testing::FreePort();
  const int pg_port = velmora::testing::FreePort();

  // Somebody else's Redis, run from the system's own binary outside the data root.
  engines::SpawnOptions foreign;
  // The system's own redis-server, outside the data root; --save "" and --appendonly no keep it
  // from writing files.
  foreign.path = "/usr/bin/redis-server";
  foreign.args = {
      "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
      "no"};
  foreign.working_dir = tmp_.path().string();
  foreign.output = engines::OutputMode::kDiscard;
  auto other_redis = engines::Process::Spawn(foreign);
  ASSERT_TRUE(other_redis) << other_redis.error().Text();
  auto pong = [&] {
    return RunClient("/usr/bin", "redis-cli", {"-p", std::to_string(redis_port), "ping"}).output;
  };
  ASSERT_TRUE(
      velmora::testing::WaitUntil([&] { return pong().find("PONG") != std::string::npos; }, 30s));
  // And a plain TCP listener.
  auto listener = ports::ListenLoopback(pg_port);
  ASSERT_TRUE(listener);

  domain::Instance r, p;
  {
    auto m = Build();
    ASSERT_TRUE(m);
    // Created with port 0; the row is pointed at the foreign port later, through the store.
    auto ri = m->CreateInstance({"mine-redis", "redis", "latest", 0});
    ASSERT_TRUE(ri);
    ASSERT_TRUE(WaitSetup(ri->id));
    m->WaitForBackgroundTasks();
    r = *ri;
  }
  {
    // Both rows now claim the ports the strangers hold, and both are
    // "stopped"; the PostgreSQL row never had an engine of its own.
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    // A hand-made row with a version that was never downloaded, so no PostgreSQL binary of its own
    // exists.
    p.id = "00000000-0000-4000-8000-00000000e2e1";
    p.name = "mine-pg";
    p.engine = "postgresql";
    p.version = "0.0.0-absent";
    p.port = pg_port;
    p.status = "stopped";
    const std::string dir = paths::InstancePath(p.id);
    p.data_dir = dir + "/data";
    p.config_dir = dir + "/config";
    p.log_dir = dir + "/logs";
    p.run_dir = dir + "/run";
    p.created_at = domain::Timestamp::Now();
    ASSERT_TRUE((*st)->SaveInstance(p));
    // Both rows now claim ports held by processes that are not theirs; the status write sets the
    // PostgreSQL row to "stopped" with pid 0.
    ASSERT_TRUE((*st)->UpdateInstance(r.id, r.name, redis_port));
    ASSERT_TRUE((*st)->UpdateInstance(p.id, p.name, pg_port));
    ASSERT_TRUE((*st)->UpdateStatus(p.id, "stopped", 0));
    (void)(*st)->Close();
  }

  auto m = Build();
  ASSERT_TRUE(m);
  // A service answering on a row's port must not make the new manager mark that row "running".
  EXPECT_EQ(m->GetInstance(r.id)->status, "stopped");
  EXPECT_EQ(m->GetInstance(p.id)->status, "stopped");
  // Stop-all finds nothing of its own to stop, so it reports no results.
  auto out = m->StopAllWithResults();
  EXPECT_TRUE(out.status);
  EXPECT_TRUE(out.results.empty());
  EXPECT_TRUE(m->StopInstance(r.id));
  EXPECT_TRUE(m->StopInstance(p.id));
  // Gives any wrongly sent signal time to act before the strangers are checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(pong().find("PONG"), std::string::npos) << "the foreign Redis was shut down";
  EXPECT_TRUE(ports::DialLoopback(pg_port, 300ms)) << "the listener is gone";
  // An empty optional from Poll means the foreign process has not exited.
  auto poll = other_redis->Poll();
  ASSERT_TRUE(poll);
  EXPECT_FALSE(poll->has_value());
}

}  // namespace
}  // namespace velmora::manager::testing

namespace velmora::manager::testing {
namespace {

TEST_F(ManagerE2E, DeletingARunningRedisStopsItAndKeepsTheEngine) {
  auto m = Build();
  ASSERT_TRUE(m);
  auto created = m->CreateInstance({"doomed", "redis", "latest", velmora::testing::FreePort()});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(WaitSetup(created->id));
  m->WaitForBackgroundTasks();
  ASSERT_TRUE(m->StartInstance(created->id));
  domain::Instance running = *m->GetInstance(created->id);
  ASSERT_GT(running.pid, 0);
  EXPECT_NE(Query(running).find("42"), std::string::npos) << Query(running);

  // Deleting stops the running server, removes the row and the instance folder, but leaves the
  // engine installation that other instances may use.
  ASSERT_TRUE(m->DeleteInstance(running.id));
  EXPECT_FALSE(m->GetInstance(running.id).has_value());
  EXPECT_FALSE(std::filesystem::exists(paths::InstancePath(running.id)));
  EXPECT_TRUE(std::filesystem::exists(paths::EnginePath("redis", running.version)));
  // Signal 0 only probes whether the pid still exists; the server may take a moment to exit after
  // the delete returns.
  EXPECT_TRUE(velmora::testing::WaitUntil(
      [&] { return ::kill(static_cast<pid_t>(running.pid), 0) != 0; }, 30s))
      << "the server outlived its instance";
  // Nothing may accept connections on the freed port.
  EXPECT_FALSE(ports::DialLoopback(static_cast<int>(running.port), 200ms).has_value());
}

}  // namespace
}  // namespace velmora::manager::testing
