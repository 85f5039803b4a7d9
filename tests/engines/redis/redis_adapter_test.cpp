/*
 * Tests the Redis adapter: the exact configuration text it renders and the version rule for the
 * SIGTERM directive, refusal of instance names that would break a line, where it looks for
 * binaries, what Start creates and launches, how it reads a server's reply over TCP, and how Stop
 * reports a server that refuses to exit. The fixture tests use the inherited engine_, inst_,
 * port_, box_ and Calls() from the engine fixture base. FakeService is a loopback listener that
 * sends Probe and IsRunning a fixed reply, or none, so that each reply kind can be checked without
 * a server.
 */
#include "engines/redis/adapter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "ports/tcp.h"
#include "support/engine_sandbox.h"
#include "support/planted_files.h"
#include "support/standin_engine.h"

namespace velmora::redis {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// Breaks the build if Adapter stops deriving from EngineRunner, so it stays usable wherever an
// EngineRunner is taken.
static_assert(std::is_base_of_v<engines::EngineRunner, Adapter>);

// The instance name goes out verbatim after "# Instance:", so %, quotes and # stay inside a
// comment line. This instance has no run folder and no version, and the text has neither a pidfile
// line nor the SIGTERM directive.
constexpr const char* kGolden =
    "# Velmora managed redis.conf\n"
    "# Instance: cache 100% \"fast\" #1\n"
    "\n"
    "# Network\n"
    "bind 127.0.0.1\n"
    "port 6380\n"
    "protected-mode yes\n"
    "\n"
    "# Persistence (working directory is set to inst.DataDir by supervisor)\n"
    "dir ./\n"
    "save 300 1\n"
    "appendonly no\n"
    "\n"
    "# Logging (empty string forces output to stdout/stderr, captured by Velmora)\n"
    "loglevel notice\n"
    "logfile \"\"\n"
    "\n"
    "# Disable daemonize - Velmora manages the process\n"
    "daemonize no\n"
    "\n"
    "# The command line stays as launched: it names this instance's\n"
    "# configuration file in full, which tells its server apart from any other\n"
    "set-proc-title no\n";

TEST(RedisConfig, Golden) {
  domain::Instance inst;
  inst.name = "cache 100% \"fast\" #1";
  inst.port = 6380;
  auto text = RenderConfig(inst);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kGolden);
}

// From Redis 7 on, the configuration says that SIGTERM saves; an older
// server would refuse the directive, and saves on SIGTERM by the save points
// alone.
TEST(RedisConfig, ServersFromSevenOnSaveOnSigterm) {
  // The major number decides the directive, and it is compared as a number: "10.0.0" gets it,
  // although "10" sorts before "7" as text. An empty version and "unstable" carry no number, so
  // they get none.
  const struct {
    std::string version;
    bool directive;
  } cases[] = {{"7.0.15", true}, {"7.2.4", true}, {"10.0.0", true},
               {"6.2.1", false}, {"", false},     {"unstable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    domain::Instance inst;
    inst.name = "cache 100% \"fast\" #1";
    inst.port = 6380;
    inst.version = c.version;
    auto text = RenderConfig(inst);
    ASSERT_TRUE(text);
    if (c.directive) {
      // The directive follows the golden text after a blank line and its own comment; nothing
      // earlier changes.
      EXPECT_EQ(*text, std::string(kGolden) +
                           "\n# A SIGTERM shuts down as SHUTDOWN SAVE does\n"
                           "shutdown-on-sigterm save\n");
    } else {
      EXPECT_EQ(text->find("shutdown-on-sigterm"), std::string::npos);
      // Older servers keep the save points, since those are what make them save on SIGTERM.
      EXPECT_NE(text->find("\nsave 300 1\n"), std::string::npos);
    }
  }
}

// A line break, carriage return or NUL in the name would end the comment line and put the rest on
// a line of its own as a directive. Initialize refuses such a name, Start fails in its own
// initialize step, and neither leaves a redis.conf behind.
TEST(RedisConfig, LineBreakInNameFailsInitializeAndStart) {
  testing::EngineSandbox box;
  Adapter adapter;
  for (const std::string& name : {std::string("x\nrequirepass owned"),
                                  std::string("x\rbind 0.0.0.0"), std::string("x\0y", 3)}) {
    auto inst = box.MakeInstance("redis", "7.0", name, 6380);
    auto init = adapter.Initialize(inst);
    ASSERT_FALSE(init);
    auto start = adapter.Start(inst);
    ASSERT_FALSE(start);
    EXPECT_TRUE(start.error().Text().starts_with("auto-initialize redis: instance name"));
    EXPECT_FALSE(fs::exists(inst.config_dir + "/redis.conf"));
  }
}

class RedisAdapter : public ::testing::Test, protected testing::StandInEngine {
 protected:
  RedisAdapter() : StandInEngine("redis", "7.0.99") {}

  Adapter adapter_;
};

// The installs pile up, so each step shows which folder wins over those already present:
// engine_/bin before engine_, and engine_ before engine_/redis-7.0.99/bin.
TEST_F(RedisAdapter, EngineBinPathProbingOrder) {
  testing::InstallTool(FAKE_TOOL, engine_ + "/redis-7.0.99/bin", {"redis-server"});
  EXPECT_EQ(*adapter_.EngineBinPath("7.0.99"), engine_ + "/redis-7.0.99/bin");
  testing::InstallTool(FAKE_TOOL, engine_, {"redis-server"});
  EXPECT_EQ(*adapter_.EngineBinPath("7.0.99"), engine_);
  testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"redis-server"});
  EXPECT_EQ(*adapter_.EngineBinPath("7.0.99"), engine_ + "/bin");
}

TEST_F(RedisAdapter, StartMakesFoldersAndRunsTheServerFromTheDataFolder) {
  testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"redis-server"});
  ASSERT_FALSE(fs::exists(inst_.config_dir));
  auto proc = adapter_.Start(inst_);
  ASSERT_TRUE(proc) << proc.error().Text();
  box_.Track((*proc)->Pid());
  // Waiting for the process to end lets Calls() hold its whole record before it is read.
  ASSERT_TRUE((*proc)->Wait());
  // The run folder holds the pid file that the server keeps while it runs.
  for (const auto* dir : {&inst_.data_dir, &inst_.config_dir, &inst_.log_dir, &inst_.run_dir}) {
    EXPECT_TRUE(fs::is_directory(*dir)) << *dir;
  }
  // The file on disk equals a fresh RenderConfig, which for this instance includes the pidfile
  // line in run_dir checked below.
  EXPECT_EQ(ReadFile(inst_.config_dir + "/redis.conf"), *RenderConfig(inst_));
  EXPECT_NE(ReadFile(inst_.config_dir + "/redis.conf")
                .find("\npidfile \"" + inst_.run_dir + "/redis.pid\"\n"),
            std::string::npos);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "redis-server");
  // The path is relative to the data folder, the working directory, so it resolves only while the
  // config folder sits beside data under the name config.
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"../config/redis.conf"});
  EXPECT_EQ(fs::canonical(calls[0].cwd), fs::canonical(inst_.data_dir));
  // The log file exists after Start, even though logfile "" sends the server's output to stdout
  // and stderr.
  EXPECT_TRUE(fs::exists(inst_.log_dir + "/redis.log"));

  // A hand edit does not survive the next start.
  std::ofstream(inst_.config_dir + "/redis.conf") << "port 1\n";
  // A different port makes the rewrite visible: the file must match the new rendering, not the
  // hand edit and not the old text.
  inst_.port = port_ + 1;
  auto again = adapter_.Start(inst_);
  ASSERT_TRUE(again);
  box_.Track((*again)->Pid());
  EXPECT_EQ(ReadFile(inst_.config_dir + "/redis.conf"), *RenderConfig(inst_));
}

// The binary lookup fails after the configuration is written, and the error names the engine root.
TEST_F(RedisAdapter, StartFailures) {
  auto missing = adapter_.Start(inst_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "redis 7.0.99 binaries not found at " + engine_);
  EXPECT_TRUE(fs::exists(inst_.config_dir + "/redis.conf")) << "configuration comes first";

  testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"redis-server"});
  // A folder at the log path makes opening the log fail, and this happens before any launch, so no
  // tool call is recorded.
  fs::create_directories(inst_.log_dir + "/redis.log");
  auto no_log = adapter_.Start(inst_);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().Text(), "open " + inst_.log_dir + "/redis.log: is a directory");
  EXPECT_TRUE(Calls().empty());
}

// A regular file at the data path makes every mkdir fail. Initialize reports it under "mkdir" and
// WriteConfig under "create dir", and both wrap the same inner error.
TEST_F(RedisAdapter, InitializeAndWriteConfigFolderErrors) {
  fs::create_directories(fs::path(inst_.data_dir).parent_path());
  std::ofstream(inst_.data_dir) << "in the way";
  auto init = adapter_.Initialize(inst_);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Text(),
            fmt::format("mkdir {0}: mkdir {0}: not a directory", inst_.data_dir));
  auto write = adapter_.WriteConfig(inst_);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Text(),
            fmt::format("create dir {0}: mkdir {0}: not a directory", inst_.data_dir));
}

// A listener answering each connection with `reply` (or nothing).
class FakeService {
 public:
  FakeService(int port, std::string reply) : reply_(std::move(reply)) {
    auto l = ports::ListenLoopback(port);
    // A port that cannot be bound ends the test with an exception, not with a listener that
    // answers nothing.
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      while (true) {
        // accept fails once the destructor shuts the listener down, which is the only way the loop
        // ends.
        int c = ::accept(listener_.Fd(), nullptr, nullptr);
        if (c < 0) return;
        // One read takes the probe's request, so the reply comes after it, as a server's would.
        char buf[64];
        (void)::read(c, buf, sizeof buf);
        if (reply_.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));  // outwait the probe
        } else {
          (void)::write(c, reply_.data(), reply_.size());
        }
        ::close(c);
      }
    });
  }
  // shutdown must come first: it wakes the blocked accept with an error, and without it join would
  // never return.
  ~FakeService() {
    ::shutdown(listener_.Fd(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::string reply_;
  ports::Socket listener_;
  std::thread thread_;
};

// Only "+PONG" counts as running; an error reply such as NOAUTH, or no reply at all, does not.
TEST_F(RedisAdapter, IsRunningWantsAPong) {
  EXPECT_FALSE(adapter_.IsRunning(inst_));
  {
    FakeService pong(port_, "+PONG\r\n");
    EXPECT_TRUE(adapter_.IsRunning(inst_));
  }
  {
    FakeService auth(port_, "-NOAUTH Authentication required.\r\n");
    EXPECT_FALSE(adapter_.IsRunning(inst_));
  }
  {
    FakeService silent(port_, "");
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(adapter_.IsRunning(inst_));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(700));
  }
}

// A server that answers it is still loading its data is alive and busy,
// which a start follows rather than ends.
TEST_F(RedisAdapter, ProbeTellsALoadingServerFromAReadyOneAndFromNone) {
  // With nothing listening the answer is kDown. Each FakeService is destroyed at the end of its
  // loop turn, which frees port_ for the next case.
  EXPECT_EQ(adapter_.Probe(inst_), engines::Readiness::kDown);
  struct Case {
    const char* reply;
    engines::Readiness want;
  } cases[] = {
      {"+PONG\r\n", engines::Readiness::kReady},
      {"-LOADING Redis is loading the dataset in memory\r\n", engines::Readiness::kLoading},
      {"-NOAUTH Authentication required.\r\n", engines::Readiness::kDown},
      {"", engines::Readiness::kDown},
  };
  for (const Case& c : cases) {
    FakeService service(port_, c.reply);
    EXPECT_EQ(adapter_.Probe(inst_), c.want) << c.reply;
  }
}

TEST_F(RedisAdapter, StopOfAGoneServerReturnsAtOnceAndSparesForeignPids) {
  testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"redis-server", "redis-cli"});
  auto begin = std::chrono::steady_clock::now();
  // With no server, the stop asks redis-cli once to shut down with a save and returns within a
  // second.
  EXPECT_TRUE(adapter_.Stop(inst_));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "redis-cli");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-p", std::to_string(port_), "shutdown", "save"}));

  // A stored pid of another program is not signalled.
  EXPECT_TRUE(testing::StopSparesForeignPid(box_, adapter_, inst_));
}

// A server that cannot write its final snapshot refuses to exit: Stop fails
// at once with the reason from its log, and sends no signal.
TEST_F(RedisAdapter, StopRefusedForWantOfSpaceFailsWithTheReason) {
  // The redis-cli script always prints the refusal line. The log holds two write errors, and the
  // reason comes from the later one: "No space left on device" becomes "no space left on device",
  // followed by the cli output in parentheses.
  testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"redis-server"});
  {
    std::ofstream cli(engine_ + "/bin/redis-cli");
    cli << "#!/bin/sh\necho 'ERR Errors trying to SHUTDOWN. Check logs.'\n";
  }
  fs::permissions(engine_ + "/bin/redis-cli", fs::perms(0755));
  fs::create_directories(inst_.log_dir);
  std::ofstream(inst_.log_dir + "/redis.log")
      << "1:M # Write error saving DB on disk: Permission denied\n"
      << "1:M # User requested shutdown...\n"
      << "1:M # Write error saving DB on disk(fflush): No space left on device\n"
      << "1:M # Errors trying to shut down the server. Check the logs for more information.\n";
  auto stopped = adapter_.Stop(inst_);
  ASSERT_FALSE(stopped);
  // kStopRefused lets callers tell a refusal apart from other stop failures.
  EXPECT_TRUE(stopped.error().Is(engines::kStopRefused));
  EXPECT_EQ(stopped.error().Text(),
            "redis kept running because it could not save its data: no space left on device "
            "(ERR Errors trying to SHUTDOWN. Check logs.)");
}

// Only the log's own end is read for the reason of a refusal: a FIFO in its
// place does not hold the stop, a link's target is not read as the log, and
// a huge log costs no more than its end.
TEST_F(RedisAdapter, StopRefusalReadsOnlyTheEndOfTheLogItself) {
  // For each kind of file planted at the log path, the reason is the generic "could not save its
  // data", so the planted "No space left" line is never taken up.
  testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"redis-server"});
  {
    std::ofstream cli(engine_ + "/bin/redis-cli");
    cli << "#!/bin/sh\necho 'ERR Errors trying to SHUTDOWN. Check logs.'\n";
  }
  fs::permissions(engine_ + "/bin/redis-cli", fs::perms(0755));
  for (testing::Planted what : {testing::Planted::kFifo, testing::Planted::kLinkToFile,
                                testing::Planted::kFolder, testing::Planted::kHugeFile}) {
    SCOPED_TRACE(testing::PlantedName(what));
    fs::remove_all(inst_.log_dir);
    fs::create_directories(inst_.log_dir);
    const std::string log = inst_.log_dir + "/redis.log";
    // Plant returns an empty string on success and a message otherwise.
    ASSERT_EQ(testing::Plant(what, log,
                             "1:M # User requested shutdown...\n"
                             "1:M # Write error saving DB on disk: No space left on device\n"),
              "");
    Status stopped;
    // The stop runs under a ten-second bound, so a FIFO that blocks a read cannot hold the test
    // forever.
    testing::CallWithin(std::chrono::seconds(10), [&] { stopped = adapter_.Stop(inst_); }, {log});
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().Is(engines::kStopRefused));
    EXPECT_EQ(stopped.error().Text(),
              "redis kept running because it could not save its data: could not save its data "
              "(ERR Errors trying to SHUTDOWN. Check logs.)");
  }
}

}  // namespace
}  // namespace velmora::redis
