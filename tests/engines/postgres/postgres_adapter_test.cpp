#include "engines/postgres/adapter.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engines/postgres/wire.h"
#include "engines/process.h"
#include "ports/tcp.h"
#include "support/engine_sandbox.h"
#include "support/planted_files.h"
#include "support/scoped_env.h"
#include "support/standin_engine.h"
#include "support/temp_dir.h"

namespace velmora::postgres {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

static_assert(std::is_base_of_v<engines::EngineRunner, Adapter>);

constexpr const char* kVersion = "15.99";

// A PostgreSQL stand-in on 127.0.0.1:port that speaks the start-up exchange:
// with an empty `sqlstate` it lets every role in and runs statements (each
// answered "DO"); otherwise it refuses every connection with that SQLSTATE.
// It records the role of each connection and each statement.
class WireServer {
 public:
  WireServer(int port, std::string sqlstate) : sqlstate_(std::move(sqlstate)) {
    auto listener = ports::ListenLoopback(port);
    if (!listener) throw std::runtime_error(listener.error().Text());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { Serve(); });
  }
  ~WireServer() {
    ::shutdown(listener_.Fd(), SHUT_RDWR);  // ends the accept below
    thread_.join();
  }
  std::vector<std::string> Users() {
    std::lock_guard lock(mu_);
    return users_;
  }
  std::vector<std::string> Statements() {
    std::lock_guard lock(mu_);
    return statements_;
  }

 private:
  static bool ReadN(int fd, std::string& out, size_t n) {
    out.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  static std::uint32_t Be32(const char* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return ntohl(v);
  }
  static std::string Msg(char type, const std::string& body) {
    std::uint32_t len = htonl(static_cast<std::uint32_t>(body.size() + 4));
    return std::string(1, type) + std::string(reinterpret_cast<const char*>(&len), 4) + body;
  }
  static void Send(int fd, const std::string& data) {
    (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  }

  void Serve() {
    for (;;) {
      int fd = ::accept(listener_.Fd(), nullptr, nullptr);
      if (fd < 0) return;
      ports::Socket conn(fd);
      Talk(fd);
    }
  }

  void Talk(int fd) {
    std::string head, body;
    if (!ReadN(fd, head, 4) || !ReadN(fd, body, Be32(head.data()) - 4)) return;
    // Protocol version, then name/value pairs: the first value is the role.
    std::string user = body.substr(4 + 5, body.find('\0', 9) - 9);
    {
      std::lock_guard lock(mu_);
      users_.push_back(user);
    }
    if (!sqlstate_.empty()) {
      Send(fd, Msg('E', std::string("SFATAL\0C", 8) + sqlstate_ + '\0' + "Mnot now" + '\0' + '\0'));
      return;
    }
    Send(fd, Msg('R', std::string(4, '\0')) + Msg('Z', "I"));
    for (;;) {
      std::string type;
      if (!ReadN(fd, type, 1) || !ReadN(fd, head, 4) || !ReadN(fd, body, Be32(head.data()) - 4)) {
        return;
      }
      if (type[0] == 'X') return;
      if (type[0] == 'Q') {
        std::lock_guard lock(mu_);
        statements_.push_back(body.substr(0, body.find('\0')));
      }
      Send(fd, Msg('C', std::string("DO\0", 3)) + Msg('Z', "I"));
    }
  }

  std::string sqlstate_;
  ports::Socket listener_;
  std::mutex mu_;
  std::vector<std::string> users_, statements_;
  std::thread thread_;
};

// A listener on 127.0.0.1:port that answers every connection with the start
// of a long message and then one byte every 50 ms, for as long as it lives
// (20 s at most): each read of a client gets something well within its time
// limit.
class DripServer {
 public:
  explicit DripServer(int port) {
    auto listener = ports::ListenLoopback(port);
    if (!listener) throw std::runtime_error(listener.error().Text());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DripServer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_.Fd(), SHUT_RDWR);
    thread_.join();
  }

 private:
  void Serve() {
    std::vector<std::thread> talks;
    for (;;) {
      int fd = ::accept(listener_.Fd(), nullptr, nullptr);
      if (fd < 0) break;
      talks.emplace_back([this, fd] {
        ports::Socket conn(fd);
        std::uint32_t len = htonl(64 * 1024);
        std::string head = "R" + std::string(reinterpret_cast<const char*>(&len), 4);
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return done_; })) {
          if (std::chrono::steady_clock::now() > end) return;
          if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
        }
      });
    }
    for (std::thread& t : talks) t.join();
  }

  ports::Socket listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Writes the data folder's postmaster.pid with `state` on its eighth line,
// padded as the server pads it.
void WritePidFile(const std::string& data_dir, const std::string& state) {
  fs::create_directories(data_dir);
  std::ofstream(data_dir + "/postmaster.pid")
      << "4242\n"
      << data_dir << "\n1700000000\n5432\n/tmp\n127.0.0.1\n  1 2\n"
      << state << std::string(8 - std::min<size_t>(8, state.size()), ' ') << "\n";
}

TEST(PostgresPidFile, TheStateIsTheEighthLineWithoutItsPadding) {
  testing::TempDir tmp;
  const std::string head = "4242\n/d\n1700000000\n5432\n/tmp\n127.0.0.1\n  1 2\n";
  const struct {
    const char* label;
    std::string text;
    std::string state;
  } cases[] = {
      {"ready", head + "ready   \n", "ready"},
      {"no_line_break_at_the_end", head + "stopping", "stopping"},
      {"seven_lines", head, ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(tmp.Sub("postmaster.pid"), std::ios::binary) << c.text;
    EXPECT_EQ(PidFileState(tmp.path().string()), c.state);
  }
}

// Whatever stands in postmaster.pid's place, the probe reads no state from
// it and returns at once.
TEST(PostgresPidFile, OnlyARegularFileHoldsAState) {
  for (testing::Planted what : testing::AllPlanted()) {
    SCOPED_TRACE(testing::PlantedName(what));
    testing::TempDir tmp;
    const std::string file = tmp.Sub("postmaster.pid");
    ASSERT_EQ(testing::Plant(what, file, "4242\n/d\n1\n5432\n/tmp\n127.0.0.1\n  1 2\nready\n"), "");
    std::string state = "unset";
    testing::CallWithin(std::chrono::seconds(10),
                        [&] { state = PidFileState(tmp.path().string()); }, {file});
    EXPECT_EQ(state, "");
  }
}

TEST(PostgresConfig, Golden) {
  domain::Instance inst;
  inst.name = "Postgres 15";
  inst.port = 5433;
  inst.data_dir = "/r/instances/i/data";
  auto text = RenderConfig(inst);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# Velmora managed postgresql.conf\n"
            "# Instance: Postgres 15\n"
            "\n"
            "listen_addresses = '127.0.0.1'\n"
            "port = 5433\n"
            "\n"
            "# Data directory (managed by Velmora)\n"
            "data_directory = '/r/instances/i/data'\n"
            "\n"
            "# Logging\n"
            "log_destination = 'stderr'\n"
            "logging_collector = off\n"
            "\n"
            "# Unix socket (macOS) or Windows named pipe\n"
            "unix_socket_directories = '/tmp'\n"
            "\n"
            "# Resource tuning for local dev\n"
            "max_connections = 50\n"
            "shared_buffers = 32MB\n"
            "work_mem = 4MB\n"
            "maintenance_work_mem = 64MB\n"
            "\n"
            "# Don't fsync aggressively on dev machine  \n"
            "fsync = on\n"
            "synchronous_commit = local\n");
}

TEST(PostgresConfig, QuotesAreDoubledInsideValues) {
  domain::Instance inst;
  inst.name = "it's # fine";
  inst.port = 5433;
  inst.data_dir = "/r/da'ta\\x";
  auto text = RenderConfig(inst);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# Instance: it's # fine\n"), std::string::npos);
  EXPECT_NE(text->find("data_directory = '/r/da''ta\\\\x'\n"), std::string::npos);
}

class PostgresAdapter : public ::testing::Test, protected testing::StandInEngine {
 protected:
  PostgresAdapter() : StandInEngine("postgresql", kVersion) {}

  void InstallTools(const std::vector<std::string>& names) {
    testing::InstallTool(FAKE_TOOL, engine_ + "/bin", names);
  }
  // A script as bin/NAME: it writes its arguments, one a line, to NAME.args
  // beside itself, then runs `body`.
  std::string InstallScript(const std::string& name, const std::string& body) {
    fs::create_directories(engine_ + "/bin");
    const std::string path = engine_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  Adapter adapter_;
};

TEST_F(PostgresAdapter, EngineBinPathProbingOrder) {
  testing::InstallTool(FAKE_TOOL, engine_ + "/b/bin", {"postgres"});
  testing::InstallTool(FAKE_TOOL, engine_ + "/a", {"postgres"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/a");
  testing::InstallTool(FAKE_TOOL, engine_, {"postgres"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_);
  testing::InstallTool(FAKE_TOOL, engine_ + "/pgsql/bin", {"postgres"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/pgsql/bin");
  InstallTools({"postgres"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/bin");
}

TEST_F(PostgresAdapter, InitializeRunsInitdbExactlyAndWritesTheConfig) {
  InstallTools({"postgres", "initdb"});
  // What an attempt killed midway left in the staging folder goes first.
  const std::string staging = inst_.data_dir + ".init";
  fs::create_directories(staging);
  std::ofstream(staging + "/PG_VERSION") << "15\n";
  ASSERT_TRUE(adapter_.Initialize(inst_));
  auto calls = CallsOf("initdb");
  ASSERT_EQ(calls.size(), 1u);
  // initdb builds the cluster beside the data folder, which it then becomes.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-D", staging, "-U", "postgres", "-A", "trust",
                                                     "--encoding=UTF8", "--no-locale"}));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(inst_.data_dir + "/PG_VERSION")) << "left over from the killed attempt";
  EXPECT_EQ(fs::status(inst_.data_dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(ReadFile(inst_.config_dir + "/postgresql.conf"), *RenderConfig(inst_));
  EXPECT_TRUE(fs::is_directory(inst_.run_dir));

  // With PG_VERSION present nothing runs and nothing is written.
  std::ofstream(inst_.data_dir + "/PG_VERSION") << "15\n";
  fs::remove(inst_.config_dir + "/postgresql.conf");
  ASSERT_TRUE(adapter_.Initialize(inst_));
  EXPECT_EQ(CallsOf("initdb").size(), 1u);
  EXPECT_FALSE(fs::exists(inst_.config_dir + "/postgresql.conf"));
}

TEST_F(PostgresAdapter, InitdbFailureCarriesItsOutput) {
  InstallTools({"postgres", "initdb"});
  testing::ScopedEnv code("FAKE_EXIT_initdb", "1"), out("FAKE_OUTPUT_initdb", "initdb: boom\n");
  auto ok = adapter_.Initialize(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "initdb failed: exit status 1\ninitdb: boom\n");
  EXPECT_FALSE(fs::exists(inst_.data_dir)) << "an unfinished cluster never stands there";
  EXPECT_TRUE(fs::is_directory(inst_.data_dir + ".init")) << "it stays as initdb left it";
  auto started = adapter_.Start(inst_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "auto-initialize postgresql: initdb failed: exit status 1\ninitdb: boom\n");
}

// initdb on a full disk prints its banner and progress before the cause: the
// error begins with the cause, and server.log keeps everything initdb said.
TEST_F(PostgresAdapter, InitdbFailureNamesItsCauseFirst) {
  InstallTools({"postgres", "initdb"});
  const std::string output =
      "The files belonging to this database system will be owned by user \"dev\".\n"
      "This user must also own the server process.\n\n"
      "creating directory " +
      inst_.data_dir +
      ".init ... ok\n"
      "creating subdirectories ... initdb: error: could not create directory \"" +
      inst_.data_dir +
      ".init/base\": No space left on device\n"
      "initdb: removing contents of data directory \"" +
      inst_.data_dir + ".init\"\n";
  testing::ScopedEnv code("FAKE_EXIT_initdb", "1"), out("FAKE_OUTPUT_initdb", output);
  auto ok = adapter_.Initialize(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "initdb failed: initdb: error: could not create directory \"" +
                                   inst_.data_dir +
                                   ".init/base\": No space left on device (exit status 1)");
  EXPECT_EQ(ReadFile(inst_.log_dir + "/server.log"), output);
}

TEST_F(PostgresAdapter, StartLaunchesTheServerAndSetsUpRoles) {
  InstallTools({"initdb"});
  const std::string server = InstallScript("postgres", "exec sleep 60");
  WireServer wire(static_cast<int>(port_), "");
  auto proc = adapter_.Start(inst_);
  ASSERT_TRUE(proc) << proc.error().Text();
  box_.Track((*proc)->Pid());
  ASSERT_TRUE(
      testing::WaitUntil([&] { return fs::exists(server + ".args"); }, std::chrono::seconds(5)));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return ReadFile(server + ".args").ends_with("postgresql.conf\n"); },
                         std::chrono::seconds(5)));
  EXPECT_EQ(ReadFile(server + ".args"), "-D\n" + inst_.data_dir + "\n-c\nconfig_file=" +
                                            inst_.config_dir + "/postgresql.conf\n");
  EXPECT_EQ(CallsOf("initdb").size(), 1u) << "a missing PG_VERSION initialises first";
  EXPECT_TRUE(fs::exists(inst_.log_dir + "/server.log"));

  // Nothing connects while the server says it is starting: it would only
  // be refused, and log the refusal.
  WritePidFile(inst_.data_dir, "starting");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(wire.Users().empty());
  EXPECT_FALSE(adapter_.IsRunning(inst_));

  // Once it is ready, one connection as postgres makes the missing roles.
  WritePidFile(inst_.data_dir, "ready");
  ASSERT_TRUE(
      testing::WaitUntil([&] { return wire.Statements().size() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(wire.Users(), (std::vector<std::string>{"postgres"}));
  const std::string sql = wire.Statements()[0];
  EXPECT_NE(sql.find("CREATE ROLE dev SUPERUSER LOGIN"), std::string::npos) << sql;
  EXPECT_NE(sql.find("CREATE ROLE postgres SUPERUSER LOGIN"), std::string::npos) << sql;
}

TEST_F(PostgresAdapter, RoleTaskGivesUpWhenTheServerEndsBeforeItIsReady) {
  InstallTools({"postgres", "initdb"});  // the stand-in server exits at once
  fs::create_directories(inst_.data_dir);
  std::ofstream(inst_.data_dir + "/PG_VERSION") << "15\n";
  WireServer wire(static_cast<int>(port_), "");
  auto proc = adapter_.Start(inst_);
  ASSERT_TRUE(proc);
  box_.Track((*proc)->Pid());
  auto ended = (*proc)->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(ended && ended->has_value());
  // A lock file left "ready" by a server that has gone is no reason to connect.
  WritePidFile(inst_.data_dir, "ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(wire.Users().empty());
  EXPECT_TRUE(CallsOf("initdb").empty());
}

TEST_F(PostgresAdapter, StopFallbacks) {
  InstallTools({"postgres", "pg_ctl"});
  fs::create_directories(inst_.data_dir);
  ASSERT_TRUE(adapter_.Stop(inst_));
  auto calls = CallsOf("pg_ctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"stop", "-D", inst_.data_dir, "-m", "fast", "-w"}));

  testing::ScopedEnv fail("FAKE_EXIT_pg_ctl", "1");
  {
    auto wire = std::make_unique<WireServer>(static_cast<int>(port_), "");
    for (const char* phrase : {"pg_ctl: PID file \"x\" does not exist\nIs server running?\n",
                               "server is not running\n", "No such process\n"}) {
      testing::ScopedEnv out("FAKE_OUTPUT_pg_ctl", phrase);
      WritePidFile(inst_.data_dir, "ready");
      ASSERT_TRUE(adapter_.Stop(inst_)) << phrase;
      EXPECT_FALSE(fs::exists(inst_.data_dir + "/postmaster.pid")) << phrase;
      EXPECT_TRUE(wire->Users().empty()) << "a phrase needs no probe";
    }
  }

  testing::ScopedEnv out("FAKE_OUTPUT_pg_ctl", "pg_ctl: could not send stop signal\n");
  {
    // No phrase and the probe says the server is down: stopped as well.
    WritePidFile(inst_.data_dir, "ready");
    ASSERT_TRUE(adapter_.Stop(inst_));
    EXPECT_FALSE(fs::exists(inst_.data_dir + "/postmaster.pid"));
  }

  // Still answering and no pid: an error with the tool's output.
  WireServer wire(static_cast<int>(port_), "");
  WritePidFile(inst_.data_dir, "ready");
  auto ok = adapter_.Stop(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "pg_ctl stop: pg_ctl: could not send stop signal\n (exit status 1)");
  EXPECT_TRUE(fs::exists(inst_.data_dir + "/postmaster.pid"));

  // Still answering with a stored pid of another program: not signalled.
  EXPECT_TRUE(testing::StopSparesForeignPid(box_, adapter_, inst_));
}

TEST_F(PostgresAdapter, StopOfOurServerAsksWithoutWaitingAndAwaitsTheExit) {
  // pg_ctl's stand-in asks the server to stop as pg_ctl does (the pid on the
  // lock file's first line) and returns at once; the server, a shell run
  // from the engine folder so that it counts as ours, takes a while to go.
  InstallTools({"postgres"});
  InstallScript("pg_ctl", "kill -INT \"$(head -n 1 \"$3/postmaster.pid\")\"");
  engines::SpawnOptions o;
  o.path = engine_ + "/bin/sh";
  fs::copy_file("/bin/sh", o.path);
  o.args = {"-c", "trap 'sleep 0.3; exit 0' INT; while :; do sleep 1 & wait $!; done"};
  o.output = engines::OutputMode::kDiscard;
  auto server = engines::Process::Spawn(o);
  ASSERT_TRUE(server) << server.error().Text();
  box_.Track(server->Pid());
  inst_.pid = server->Pid();
  fs::create_directories(inst_.data_dir);
  std::ofstream(inst_.data_dir + "/postmaster.pid") << server->Pid() << "\n";

  ASSERT_TRUE(adapter_.Stop(inst_));
  auto status = server->WaitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->has_value()) << "stop returned before the server had gone";
  EXPECT_EQ(ReadFile(engine_ + "/bin/pg_ctl.args"),
            "stop\n-D\n" + inst_.data_dir + "\n-m\nfast\n-W\n");
}

TEST_F(PostgresAdapter, WithoutTheEngineProbeByTcp) {
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  auto listener = ports::ListenLoopback(port_);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(adapter_.IsRunning(inst_));

  // With the engine there, an open port alone is not a ready server.
  InstallTools({"postgres"});
  EXPECT_FALSE(adapter_.IsRunning(inst_));
}

TEST_F(PostgresAdapter, ProbeReadsTheStateLineThenConnectsOnce) {
  InstallTools({"postgres"});
  // Nothing there, or a server that is not ready: no connection is made.
  auto wire = std::make_unique<WireServer>(static_cast<int>(port_), "");
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  for (const char* state : {"", "starting", "stopping"}) {
    WritePidFile(inst_.data_dir, state);
    EXPECT_FALSE(adapter_.IsRunning(inst_)) << state;
  }
  EXPECT_TRUE(wire->Users().empty());

  // Ready: one connection, as postgres, confirms it.
  WritePidFile(inst_.data_dir, "ready");
  EXPECT_TRUE(adapter_.IsRunning(inst_));
  EXPECT_EQ(wire->Users(), (std::vector<std::string>{"postgres"}));
  wire.reset();

  // Ready on paper, but nothing answers, or the server says it is not.
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  WireServer starting(static_cast<int>(port_), "57P03");
  EXPECT_FALSE(adapter_.IsRunning(inst_));
}

// A server that replays its journal or opens its cluster says "starting"
// in its lock file until it takes clients: alive and loading, not down.
TEST_F(PostgresAdapter, ProbeTellsAServerThatIsStillStartingUp) {
  InstallTools({"postgres"});
  EXPECT_EQ(adapter_.Probe(inst_), engines::Readiness::kDown);
  struct Case {
    const char* state;
    engines::Readiness want;
  } cases[] = {{"starting", engines::Readiness::kLoading},
               {"stopping", engines::Readiness::kDown},
               {"", engines::Readiness::kDown}};
  for (const Case& c : cases) {
    WritePidFile(inst_.data_dir, c.state);
    EXPECT_EQ(adapter_.Probe(inst_), c.want) << c.state;
  }
  WireServer wire(static_cast<int>(port_), "");
  WritePidFile(inst_.data_dir, "ready");
  EXPECT_EQ(adapter_.Probe(inst_), engines::Readiness::kReady);
}

// A listener that sends a byte now and then keeps no exchange beyond its
// limit: the probe, a greeting and a statement all end in time.
TEST_F(PostgresAdapter, EveryExchangeEndsWithinItsLimitHoweverSlowTheAnswer) {
  InstallTools({"postgres"});
  WritePidFile(inst_.data_dir, "ready");
  DripServer drip(static_cast<int>(port_));
  const std::vector<std::pair<const char*, std::function<void()>>> exchanges = {
      {"probe", [&] { EXPECT_FALSE(adapter_.IsRunning(inst_)); }},
      {"greeting",
       [&] {
         EXPECT_EQ(Greet(port_, "postgres", std::chrono::milliseconds(300)), Greeting::kNoAnswer);
       }},
      {"statement",
       [&] {
         EXPECT_FALSE(RunStatement(port_, "dev", "SELECT 1", std::chrono::milliseconds(300)));
       }},
  };
  for (const auto& [what, exchange] : exchanges) {
    const auto began = std::chrono::steady_clock::now();
    exchange();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << what;
  }
}

TEST_F(PostgresAdapter, ConfigFailuresAndLineBreaks) {
  InstallTools({"postgres", "initdb"});
  fs::create_directories(inst_.data_dir);
  std::ofstream(inst_.data_dir + "/PG_VERSION") << "15\n";
  inst_.name = "evil\nlisten_addresses = '*'";
  auto ok = adapter_.WriteConfig(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            "instance name cannot be written to postgresql.conf: it contains a line break or NUL "
            "character");
  EXPECT_FALSE(fs::exists(inst_.config_dir + "/postgresql.conf"));
  auto started = adapter_.Start(inst_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "update postgres configuration: " + ok.error().Text());
  EXPECT_TRUE(CallsOf("postgres").empty());

  inst_.name = "dev";
  fs::remove_all(inst_.log_dir);
  std::ofstream(inst_.log_dir) << "in the way";
  ok = adapter_.WriteConfig(inst_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(),
            fmt::format("mkdir log dir: mkdir {}: not a directory", inst_.log_dir));
  fs::remove(inst_.log_dir);
  fs::create_directories(inst_.log_dir + "/server.log");
  started = adapter_.Start(inst_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "open log file: open " + inst_.log_dir + "/server.log: is a directory");
}

}  // namespace
}  // namespace velmora::postgres
