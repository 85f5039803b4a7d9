// Real engines under calls that overlap on one instance: whatever order the
// calls take, the process table and the stored rows end in agreement, every
// server listens on 127.0.0.1 only, and stop-all leaves nothing behind. Also:
// only this instance's own server is ever stopped for its row, a status
// that cannot be stored fails the call (and stops no less), and a Redis that
// cannot save is not killed.

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engines/ownership.h"
#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "manager/pid_file.h"
#include "paths/paths.h"
#include "store/store.h"
#include "support/engine_sandbox.h"
#include "support/free_port.h"

namespace velmora::manager::testing {
namespace {

using namespace std::chrono_literals;
using velmora::testing::WaitUntil;

constexpr int kRounds = 20;


pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The engine servers running from `root`: server executables whose parent
// is not one of them (PostgreSQL's backends and Redis's snapshot children
// belong to their server; clients and set-up tools are not servers).
std::vector<pid_t> ServersUnder(const std::string& root) {
  std::vector<pid_t> all = ProcessesUnder(root);
  std::set<pid_t> engine(all.begin(), all.end());
  std::vector<pid_t> out;
  for (pid_t pid : all) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    const std::string name = exe.filename().string();
    const bool server = name == "postgres" || name == "redis-server" || name == "redis-check-rdb";
    if (server && !engine.contains(ParentOf(pid))) out.push_back(pid);
  }
  return out;
}

struct Listening {
  std::string address;  // hex as in /proc/net/tcp*, "0100007F" for 127.0.0.1
  int port = 0;
};

// The TCP sockets `pid` listens on.
std::vector<Listening> ListeningOf(pid_t pid) {
  std::map<std::string, Listening> by_inode;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      by_inode[inode] = {local.substr(0, colon), std::stoi(local.substr(colon + 1), nullptr, 16)};
    }
  }
  std::vector<Listening> out;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    std::string target = std::filesystem::read_symlink(fd.path(), ec2).string();
    if (ec2 || !target.starts_with("socket:[")) continue;
    auto it = by_inode.find(target.substr(8, target.size() - 9));
    if (it != by_inode.end()) out.push_back(it->second);
  }
  return out;
}

// Every server of ours has a row "running" with its pid, on a port it
// listens on, and listens on 127.0.0.1 only; no row is "running" without
// its server; no row is left in a passing status.
::testing::AssertionResult Agree(Manager& m) {
  auto rows = m.ListInstances();
  if (!rows) return ::testing::AssertionFailure() << rows.error().Text();
  std::vector<pid_t> servers = ServersUnder(paths::EnginesRoot());
  for (pid_t pid : servers) {
    const domain::Instance* row = nullptr;
    for (const auto& r : *rows) {
      if (r.pid == pid) row = &r;
    }
    if (row == nullptr || row->status != "running") {
      return ::testing::AssertionFailure()
             << "server " << pid << " has no row \"running\""
             << (row ? " (its row says \"" + row->status + "\")" : std::string());
    }
    bool on_port = false;
    for (const Listening& l : ListeningOf(pid)) {
      if (l.address != "0100007F") {
        return ::testing::AssertionFailure()
               << "server " << pid << " listens on " << l.address << ":" << l.port;
      }
      on_port = on_port || l.port == row->port;
    }
    if (!on_port) {
      return ::testing::AssertionFailure()
             << "server " << pid << " does not listen on its row's port " << row->port;
    }
  }
  for (const auto& r : *rows) {
    if (r.status == "running" &&
        std::find(servers.begin(), servers.end(), r.pid) == servers.end()) {
      return ::testing::AssertionFailure() << r.name << " is \"running\" without its server";
    }
    if (r.status != "running" && r.status != "stopped" && r.status != "error") {
      return ::testing::AssertionFailure() << r.name << " was left \"" << r.status << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

class OneAtATimeE2E : public EngineDistTest, public ::testing::WithParamInterface<std::string> {
 protected:
  domain::Instance Create(Manager& m, const std::string& name) {
    return CreateSetUp(m, GetParam(), name);
  }

  // Runs `first` now and `second` 0-100 ms later, on threads of their own.
  void Overlap(const std::function<void()>& first, const std::function<void()>& second) {
    std::uniform_int_distribution<int> delay(0, 100);
    std::chrono::milliseconds gap(delay(random_));
    std::thread a(first);
    std::this_thread::sleep_for(gap);
    std::thread b(second);
    a.join();
    b.join();
  }

  // Stop-all leaves no server and no row but "stopped" or "error".
  void StopAllAndCheck(Manager& m) {
    auto out = m.StopAllWithResults();
    EXPECT_TRUE(out.status) << out.status.error().Text();
    EXPECT_TRUE(ServersUnder(paths::EnginesRoot()).empty());
    EXPECT_TRUE(Agree(m));
  }

  std::mt19937 random_{std::random_device{}()};
};

TEST_P(OneAtATimeE2E, DeleteRightAfterStartEndsTheServerItLaunched) {
  auto m = Build();
  ASSERT_TRUE(m);
  std::vector<std::string> names;
  for (int round = 0; round < kRounds; ++round) names.push_back(fmt::format("deleted {}", round));
  const std::vector<domain::Instance> created = CreateSetUp(*m, GetParam(), names);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const domain::Instance& inst = created[round];
    ASSERT_FALSE(inst.id.empty());
    Status started = Ok(), deleted = Ok();
    Overlap([&] { started = m->StartInstance(inst.id); },
            [&] { deleted = m->DeleteInstance(inst.id); });
    EXPECT_TRUE(deleted) << deleted.error().Text();
    EXPECT_FALSE(m->GetInstance(inst.id));
    ASSERT_TRUE(Agree(*m));
    EXPECT_TRUE(ServersUnder(paths::EnginesRoot()).empty());
    EXPECT_FALSE(std::filesystem::exists(paths::InstancePath(inst.id)));
  }
  StopAllAndCheck(*m);
}

TEST_P(OneAtATimeE2E, ParallelStartsLaunchOneServer) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = Create(*m, "started");
  ASSERT_FALSE(inst.id.empty());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<Status> results(4, Ok());
    Overlap(
        [&] {
          std::thread more([&] { results[0] = m->StartInstance(inst.id); });
          results[1] = m->StartInstance(inst.id);
          more.join();
        },
        [&] {
          std::thread more([&] { results[2] = m->StartInstance(inst.id); });
          results[3] = m->StartInstance(inst.id);
          more.join();
        });
    // On a loaded machine the start that launched the server (and those
    // that took it back behind it) may answer before it is ready, as the
    // manager does after its health wait; such a start counts once that
    // same server answers, and none may have launched a second one.
    for (const Status& s : results) EXPECT_TRUE(StartCounts(*m, inst.id, s));
    EXPECT_EQ(m->GetInstance(inst.id)->status, "running");
    EXPECT_EQ(ServersUnder(paths::EnginesRoot()).size(), 1u);
    ASSERT_TRUE(Agree(*m));
    ASSERT_TRUE(m->StopInstance(inst.id));
  }
  StopAllAndCheck(*m);
}

// Start, stop and a port change on one row, in every order the timing
// gives; stop-all then ends whatever runs.
TEST_P(OneAtATimeE2E, StartStopAndPortChangeStormsEndInAgreement) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = Create(*m, "stormed");
  ASSERT_FALSE(inst.id.empty());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const int port = velmora::testing::FreePort();
    Overlap(
        [&] {
          (void)m->StartInstance(inst.id);
          (void)m->UpdateInstance(inst.id, inst.name, port);
        },
        [&] {
          (void)m->StopInstance(inst.id);
          (void)m->StartInstance(inst.id);
        });
    ASSERT_TRUE(Agree(*m));
    if (round % 4 == 3) StopAllAndCheck(*m);
  }
  StopAllAndCheck(*m);
}

INSTANTIATE_TEST_SUITE_P(Engines, OneAtATimeE2E, ::testing::Values("redis", "postgresql"),
                         [](const auto& info) { return info.param; });

class OursOnlyE2E : public EngineDistTest {
 protected:
  domain::Instance Create(Manager& m, const std::string& engine, const std::string& name) {
    return CreateSetUp(m, engine, name);
  }
  // Writes a status and pid behind the manager's back, as a stale row has them.
  static void Store(const domain::Instance& inst, const std::string& status, int64_t pid) {
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->UpdateStatus(inst.id, status, pid));
    (void)(*st)->Close();
  }
};

// A row whose stored pid names another instance's server, or a client run
// from the engines folder: neither is stopped, signalled or adopted by any
// operation on that row, and none of them waits on it.
TEST_F(OursOnlyE2E, AnotherInstancesServerOrAClientIsNeverOurs) {
  auto m = Build();
  ASSERT_TRUE(m);
  for (const std::string engine : {"redis", "postgresql"}) {
    SCOPED_TRACE(engine);
    domain::Instance a = Create(*m, engine, engine + " a");
    domain::Instance b = Create(*m, engine, engine + " b");
    ASSERT_TRUE(StartReady(*m, b.id));
    b = *m->GetInstance(b.id);
    const std::string bin_dir = BinDir(b);
    // A client session held open on B, run from the engines folder.
    engines::SpawnOptions o = engine == "redis"
        ? engines::Command(bin_dir, bin_dir + "/redis-cli",
                           {"-p", std::to_string(b.port), "subscribe", "news"})
        : engines::Command(bin_dir, bin_dir + "/psql",
                           {"-h", "127.0.0.1", "-p", std::to_string(b.port), "-U", "postgres",
                            "-d", "postgres", "-c", "select pg_sleep(600)"});
    o.output = engines::OutputMode::kDiscard;
    auto client = engines::Process::Spawn(o);
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_TRUE(WaitUntil([&] { return engines::IsEngineProcess(client->Pid()); }, 10s));

    for (int64_t stranger : {b.pid, static_cast<int64_t>(client->Pid())}) {
      SCOPED_TRACE(stranger == b.pid ? "B's server" : "a client");
      for (const char* op : {"stop", "stop-all", "repair", "port change", "start"}) {
        SCOPED_TRACE(op);
        Store(a, "error", stranger);
        const std::string how = op;
        if (how == "stop") {
          EXPECT_TRUE(m->StopInstance(a.id));
          EXPECT_EQ(m->GetInstance(a.id)->status, "stopped");
        } else if (how == "stop-all") {
          // B's own row is running: stop-all stops it; put it back after.
          Store(b, "stopped", 0);
          EXPECT_TRUE(m->StopAll());
          Store(b, "running", b.pid);
        } else if (how == "repair") {
          m.reset();
          m = Build();
          ASSERT_TRUE(m);
          m->WaitForRepair();
          EXPECT_EQ(m->GetInstance(a.id)->status, "error");
        } else if (how == "port change") {
          EXPECT_TRUE(m->UpdateInstance(a.id, a.name, velmora::testing::FreePort()));
          a = *m->GetInstance(a.id);
        } else {
          EXPECT_TRUE(StartReady(*m, a.id));
          a = *m->GetInstance(a.id);
          EXPECT_NE(a.pid, stranger);
          ASSERT_TRUE(m->StopInstance(a.id));
        }
        EXPECT_TRUE(velmora::testing::Alive(static_cast<pid_t>(b.pid)));
        EXPECT_TRUE(velmora::testing::Alive(client->Pid()));
      }
    }
    Store(a, "error", b.pid);
    EXPECT_TRUE(m->DeleteInstance(a.id));
    EXPECT_TRUE(velmora::testing::Alive(static_cast<pid_t>(b.pid)));
    EXPECT_TRUE(velmora::testing::Alive(client->Pid()));
    (void)client->SignalGroup(SIGKILL);
    ASSERT_TRUE(m->StopInstance(b.id));
  }
  EXPECT_TRUE(ServersUnder(paths::EnginesRoot()).empty());
}

// Another connection holds the store's write lock for the whole call.
class StoreLock {
 public:
  StoreLock() {
    std::string db = paths::Join({paths::AppDataRoot(), "velmora.db"});
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~StoreLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A status that cannot be stored fails the call with the store's reason; a
// start then leaves no server behind, and a stop still ends its server.
TEST_F(OursOnlyE2E, AStatusThatCannotBeStoredFailsTheCall) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = Create(*m, "redis", "unstored");
  {
    StoreLock lock;
    auto started = m->StartInstance(inst.id);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().Text().find("database is locked"), std::string::npos)
        << started.error().Text();
    EXPECT_TRUE(ServersUnder(paths::EnginesRoot()).empty());
  }
  ASSERT_TRUE(StartReady(*m, inst.id));
  const int64_t pid = m->GetInstance(inst.id)->pid;
  {
    StoreLock lock;
    auto stopped = m->StopInstance(inst.id);
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().Text().find("database is locked"), std::string::npos)
        << stopped.error().Text();
    EXPECT_FALSE(velmora::testing::Alive(static_cast<pid_t>(pid)));
  }
  // The row, which could not be told, reads "stopped" once the store can be
  // written again, in a list too, without a further call on it; and the
  // store has it.
  EXPECT_TRUE(velmora::testing::WaitUntil(
      [&] {
        auto listed = m->ListInstances();
        return listed && listed->size() == 1 && (*listed)[0].status == "stopped" &&
               (*listed)[0].pid == 0;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(velmora::testing::WaitUntil(
      [&] {
        auto st = store::Open(paths::AppDataRoot());
        if (!st) return false;
        auto row = (*st)->GetInstance(inst.id);
        (void)(*st)->Close();
        return row && row->status == "stopped";
      },
      std::chrono::seconds(5)));
  // A start launches a server of its own, never answering "running" over
  // the one that has gone.
  ASSERT_TRUE(m->StartInstance(inst.id));
  const int64_t again = m->GetInstance(inst.id)->pid;
  EXPECT_NE(again, pid);
  EXPECT_TRUE(velmora::testing::Alive(static_cast<pid_t>(again)));
  ASSERT_TRUE(m->StopInstance(inst.id));
  EXPECT_EQ(m->GetInstance(inst.id)->status, "stopped");
  EXPECT_TRUE(Agree(*m));
}

// A Redis whose snapshot cannot be written (its file leads to /dev/full,
// which answers every write with ENOSPC, as a full disk does) refuses to
// shut down; the stop fails with the reason and the server keeps its data.
TEST_F(OursOnlyE2E, RedisThatCannotSaveKeepsRunning) {
  auto m = Build();
  ASSERT_TRUE(m);
  domain::Instance inst = Create(*m, "redis", "full");
  ASSERT_TRUE(StartReady(*m, inst.id));
  inst = *m->GetInstance(inst.id);
  const std::string bin_dir = BinDir(inst);
  const std::string port = std::to_string(inst.port);
  ASSERT_TRUE(RunClient(bin_dir, "redis-cli", {"-p", port, "set", "kept", "yes"}).Ok());
  // Redis writes its final snapshot to temp-PID.rdb in its data folder.
  const std::string temp = paths::Join({inst.data_dir, fmt::format("temp-{}.rdb", inst.pid)});
  std::filesystem::create_symlink("/dev/full", temp);

  auto refused = m->StopInstance(inst.id);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("no space left on device"), std::string::npos)
      << refused.error().Text();
  EXPECT_TRUE(velmora::testing::Alive(static_cast<pid_t>(inst.pid)));
  EXPECT_EQ(m->GetInstance(inst.id)->status, "running");
  EXPECT_EQ(m->GetInstance(inst.id)->pid, inst.pid);
  EXPECT_NE(RunClient(bin_dir, "redis-cli", {"-p", port, "get", "kept"}).output.find("yes"),
            std::string::npos);

  // Space again: the stop saves, and the key survives a restart.
  std::filesystem::remove(temp);
  ASSERT_TRUE(m->StopInstance(inst.id));
  ASSERT_TRUE(StartReady(*m, inst.id));
  EXPECT_NE(RunClient(bin_dir, "redis-cli", {"-p", port, "get", "kept"}).output.find("yes"),
            std::string::npos);
  ASSERT_TRUE(m->StopInstance(inst.id));
}

}  // namespace
}  // namespace velmora::manager::testing
