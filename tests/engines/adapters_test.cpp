// What every engine adapter does alike, checked for each of them.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engines/mariadb/adapter.h"
#include "engines/mysql/adapter.h"
#include "engines/postgres/adapter.h"
#include "engines/redis/adapter.h"
#include "paths/paths.h"
#include "ports/tcp.h"
#include "support/engine_sandbox.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/planted_files.h"
#include "support/scoped_env.h"
#include "support/tool_calls.h"

namespace velmora::engines {
namespace {

const mysql::Adapter kMysql;
const mariadb::Adapter kMariadb;
const postgres::Adapter kPostgres;
const redis::Adapter kRedis;

struct Engine {
  std::string engine;
  std::string version;
  const engines::EngineRunner* runner;
  // ConnectionDetails beside host and port; "{}" in the URI is the port.
  std::string user;
  std::string database;
  std::string uri;
  // What follows "<engine> <version> binaries not found at <folder>".
  std::string not_found_tail;
  bool stop_fails_without_engine;
  std::string config_name;
  std::string server;       // the server's executable
  std::string initialised;  // in the data folder, what spares a start the initialisation
  // The logs in the log folder that the server writes to, each with the
  // words a start puts before a failure to open it.
  std::vector<std::pair<std::string, std::string>> server_logs;
  // The file in which the server writes its pid, in the run folder (by the
  // name its configuration gives) or, for PostgreSQL, in the data folder.
  std::string run_pid_file;
  std::string data_pid_file;
};

// Test names and failure messages show a row by its engine.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.engine; }

const Engine kEngines[] = {
    {"mysql", "8.0.36", &kMysql, "root", "mysql", "mysql://root@127.0.0.1:{}/mysql", "", true,
     "my.cnf", "mysqld", "mysql/", {{"stdout.log", ""}, {"mysql.log", ""}}, "mysqld.pid", ""},
    {"mariadb", "10.11.99", &kMariadb, "root", "mysql", "mysql://root@127.0.0.1:{}/mysql", "", true,
     "my.cnf", "mariadbd", "mysql/", {{"stdout.log", ""}, {"mariadb.log", ""}}, "mariadbd.pid", ""},
    {"postgresql", "15.99", &kPostgres, "postgres", "postgres",
     "postgresql://postgres@127.0.0.1:{}/postgres", " (download first)", true, "postgresql.conf",
     "postgres", "PG_VERSION", {{"server.log", "open log file: "}}, "", "postmaster.pid"},
    {"redis", "7.0.99", &kRedis, "", "0", "redis://127.0.0.1:{}", "", false, "redis.conf",
     "redis-server", "", {{"redis.log", ""}}, "redis.pid", ""},
};

class EngineAdapters : public ::testing::TestWithParam<Engine> {
 protected:
  const engines::EngineRunner& runner() const { return *GetParam().runner; }

  testing::EngineSandbox box_;
  int port_ = testing::FreePort();
  domain::Instance inst_ = box_.MakeInstance(GetParam().engine, GetParam().version, "dev", port_);
};

TEST_P(EngineAdapters, PlainOperations) {
  const Engine& e = GetParam();
  EXPECT_EQ(runner().Type(), e.engine);
  EXPECT_EQ(runner().ConnectionDetails(inst_),
            (domain::ConnectionDetails{"127.0.0.1", port_, e.user, "", e.database,
                                       fmt::format(fmt::runtime(e.uri), port_)}));
  EXPECT_EQ(runner().ValidatePort(1023).error().Text(), "port 1023 out of valid range");
  EXPECT_EQ(runner().ValidatePort(65536).error().Text(), "port 65536 out of valid range");
  EXPECT_TRUE(runner().ValidatePort(port_));
  auto listener = ports::ListenLoopback(port_);
  ASSERT_TRUE(listener);
  EXPECT_EQ(runner().ValidatePort(port_).error().Text(),
            fmt::format("port {} is already in use", port_));
}

TEST_P(EngineAdapters, WithoutTheEngineStopKillsOnlyOurStoredServer) {
  const Engine& e = GetParam();
  std::string missing = fmt::format("{} {} binaries not found at {}{}", e.engine, e.version,
                                    paths::EnginePath(e.engine, e.version), e.not_found_tail);
  auto bin = runner().EngineBinPath(e.version);
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().Text(), missing);

  auto stop = runner().Stop(inst_);
  if (e.stop_fails_without_engine) {
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().Text(), missing);
  } else {
    EXPECT_TRUE(stop);
  }
  EXPECT_TRUE(testing::StopSparesForeignPid(box_, runner(), inst_));
}

TEST_P(EngineAdapters, LineBreakInTheNameIsRefusedAndNoFileIsWritten) {
  const Engine& e = GetParam();
  for (const std::string& name : {std::string("x\n[mysqld]\nskip-grant-tables"),
                                  std::string("x\rbind 0.0.0.0"), std::string("x\0y", 3)}) {
    inst_.name = name;
    auto ok = runner().WriteConfig(inst_);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Text(), "instance name cannot be written to " + e.config_name +
                                     ": it contains a line break or NUL character");
    EXPECT_FALSE(std::filesystem::exists(inst_.config_dir + "/" + e.config_name));
  }
}

// No line of a configuration file passes 1,000 bytes, whatever the name: the
// longest name taken (200 characters of four bytes each) fits, a longer one
// stored some other way is refused before anything is written.
TEST_P(EngineAdapters, NoConfigurationLineIsLongerThanAThousandBytes) {
  const Engine& e = GetParam();
  const std::string file = inst_.config_dir + "/" + e.config_name;
  std::string widest;
  for (int i = 0; i < 200; ++i) widest += "\U0001F600";
  inst_.name = widest;
  auto written = runner().WriteConfig(inst_);
  ASSERT_TRUE(written) << written.error().Text();
  std::ifstream in(file);
  std::string line;
  bool named = false;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 1000u) << line.substr(0, 40);
    named = named || line == "# Instance: " + widest;
  }
  EXPECT_TRUE(named);

  std::filesystem::remove(file);
  inst_.name = std::string(989, 'n');  // "# Instance: " makes the line 1,001 bytes
  auto refused = runner().WriteConfig(inst_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            e.config_name + " cannot be written: line 2 is 1001 bytes long (at most 1000)");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A server's log is the instance's own file. A FIFO in its place would hold
// the start (and the instance's lock) for good, a link would send the
// server's output into whatever file it names: either fails the start at
// once, naming the log, before any server runs.
TEST_P(EngineAdapters, StartFailsAtOnceOnALogThatIsNotARegularFile) {
  const Engine& e = GetParam();
  const std::string engine_dir = paths::EnginePath(e.engine, e.version);
  testing::InstallTool(FAKE_TOOL, engine_dir + "/bin", {e.server});
  std::string output_key = "FAKE_OUTPUT_" + e.server;
  std::replace(output_key.begin(), output_key.end(), '-', '_');
  testing::ScopedEnv output(output_key, "server output\n");
  for (const auto& [log, prefix] : e.server_logs) {
    for (testing::Planted what :
         {testing::Planted::kFifo, testing::Planted::kLinkToFile, testing::Planted::kFolder}) {
      SCOPED_TRACE(log + " " + testing::PlantedName(what));
      std::filesystem::remove_all(inst_.log_dir);
      std::filesystem::create_directories(inst_.log_dir);
      std::filesystem::create_directories(inst_.data_dir);
      if (e.initialised.ends_with('/')) {
        std::filesystem::create_directories(inst_.data_dir + "/" + e.initialised);
      } else if (!e.initialised.empty()) {
        std::ofstream(inst_.data_dir + "/" + e.initialised) << "15\n";
      }
      const std::string path = inst_.log_dir + "/" + log;
      ASSERT_EQ(testing::Plant(what, path, "elsewhere\n"), "");
      Result<ServerProcess> started = Fail(Error("not run"));
      testing::CallWithin(
          std::chrono::seconds(10), [&] { started = runner().Start(inst_); }, {path});
      if (started) box_.Track((*started)->Pid());
      ASSERT_FALSE(started) << "the server was started";
      const std::string why =
          what == testing::Planted::kFolder ? "is a directory" : "not a regular file";
      EXPECT_EQ(started.error().Text(), prefix + "open " + path + ": " + why);
      if (what == testing::Planted::kLinkToFile) {
        EXPECT_EQ(testing::ReadFile(path + ".target"), "elsewhere\n");
        EXPECT_TRUE(std::filesystem::is_symlink(path));
      }
    }
  }
}

// The engine's server installed as the stand-in, which writes its output
// to its log and runs until it is stopped, and the data folder made.
void PrepareStart(const Engine& e, const domain::Instance& inst) {
  testing::InstallTool(FAKE_TOOL, paths::EnginePath(e.engine, e.version) + "/bin", {e.server});
  std::filesystem::create_directories(inst.data_dir);
  if (e.initialised.ends_with('/')) {
    std::filesystem::create_directories(inst.data_dir + "/" + e.initialised);
  } else if (!e.initialised.empty()) {
    std::ofstream(inst.data_dir + "/" + e.initialised) << "15\n";
  }
}

// The server opens its pid file itself, by name: it would write its pid
// through a link into any file, or wait for good on a FIFO (a Redis start
// then hangs and fails without naming it). Whatever is not a regular file
// fails the start at once, naming the file, before any server runs; a
// regular one, left by a server that is gone, is cleared for the new one.
// PostgreSQL opens its lock file the same way when it finds one.
TEST_P(EngineAdapters, StartFailsAtOnceOnAPidFileThatIsNotARegularFile) {
  const Engine& e = GetParam();
  PrepareStart(e, inst_);
  const std::string folder = e.run_pid_file.empty() ? inst_.data_dir : inst_.run_dir;
  const std::string path =
      folder + "/" + (e.run_pid_file.empty() ? e.data_pid_file : e.run_pid_file);
  for (testing::Planted what :
       {testing::Planted::kFifo, testing::Planted::kLinkToFile, testing::Planted::kFolder,
        testing::Planted::kLinkToDevZero}) {
    SCOPED_TRACE(testing::PlantedName(what));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(testing::Plant(what, path, "elsewhere\n"), "");
    Result<ServerProcess> started = Fail(Error("not run"));
    testing::CallWithin(std::chrono::seconds(10), [&] { started = runner().Start(inst_); },
                        {path});
    if (started) box_.Track((*started)->Pid());
    ASSERT_FALSE(started) << "the server was started";
    EXPECT_EQ(started.error().Text(), "open " + path + ": not a regular file");
    if (what == testing::Planted::kLinkToFile) {
      EXPECT_EQ(testing::ReadFile(path + ".target"), "elsewhere\n");
      EXPECT_TRUE(std::filesystem::is_symlink(path));
    }
  }

  // PostgreSQL's own lock file is left to its own check of the pid in it.
  if (e.run_pid_file.empty()) return;
  std::filesystem::remove_all(path);
  std::ofstream(path) << "4242\n";
  auto started = runner().Start(inst_);
  ASSERT_TRUE(started) << started.error().Text();
  box_.Track((*started)->Pid());
  EXPECT_FALSE(std::filesystem::exists(path)) << "the stale pid file is left for the server";
}

// A log or run folder that is itself a link would take the server's output
// and files into whatever folder it names: the start fails at once naming
// it, and nothing is written there.
TEST_P(EngineAdapters, StartFailsAtOnceOnAFolderOfItsOwnThatIsALink) {
  const Engine& e = GetParam();
  PrepareStart(e, inst_);
  std::vector<std::pair<std::string, std::string>> folders = {{"log folder", inst_.log_dir}};
  if (!e.run_pid_file.empty()) folders.emplace_back("run folder", inst_.run_dir);
  for (const auto& [what, folder] : folders) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(inst_.log_dir);
    std::filesystem::remove_all(inst_.run_dir);
    const std::string elsewhere = box_.Root() + "/elsewhere";
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, folder);
    Result<ServerProcess> started = Fail(Error("not run"));
    testing::CallWithin(std::chrono::seconds(10), [&] { started = runner().Start(inst_); });
    if (started) box_.Track((*started)->Pid());
    ASSERT_FALSE(started) << "the server was started";
    EXPECT_EQ(started.error().Text(), what + " " + folder + ": a symbolic link, not a folder");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    std::filesystem::remove(folder);
  }
}

INSTANTIATE_TEST_SUITE_P(Each, EngineAdapters, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return info.param.engine; });

}  // namespace
}  // namespace velmora::engines
