// Start-up failures and interrupted set-ups on a real PostgreSQL: a server
// that refuses to start fails the start at once, and an initialisation that
// is killed or deleted midway leaves nothing that passes for a cluster.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "manager/e2e/e2e_support.h"
#include "manager/manager.h"
#include "store/store.h"
#include "support/free_port.h"

namespace velmora::manager::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PostgresLifecycle : public EngineDistTest {
 protected:
  void SetUp() override {
    EngineDistTest::SetUp();
    if (HasFatalFailure()) return;
    m_ = Build();
    ASSERT_TRUE(m_);
    auto versions = m_->AvailableVersions("postgresql");
    ASSERT_TRUE(versions && !versions->empty());
    version_ = versions->front();
    ASSERT_TRUE(m_->DownloadEngine("postgresql", version_));
  }
  void TearDown() override {
    m_.reset();
    EngineDistTest::TearDown();
  }

  Result<domain::Instance> Create(const std::string& name) {
    return m_->CreateInstance({name, "postgresql", version_, velmora::testing::FreePort()});
  }

  // The stored status once the set-up task has ended.
  std::string SetupOutcome(const std::string& id) {
    m_->WaitForBackgroundTasks();
    auto got = m_->GetInstance(id);
    return got ? got->status : got.error().Text();
  }

  // Waits until initdb, run for `inst`, has written PG_VERSION somewhere in
  // the instance's folder, and returns its process id; nullopt when the
  // set-up ended before that.
  std::optional<pid_t> InitdbMidway(const domain::Instance& inst) {
    const std::string bin = paths::Join({paths::EnginePath("postgresql", version_), "bin"});
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
      bool marked = false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(paths::InstancePath(inst.id), ec)) {
        marked = marked || fs::exists(e.path() / "PG_VERSION");
      }
      for (pid_t pid : ProcessesUnder(bin)) {
        std::error_code ec2;
        auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec2);
        if (marked && !ec2 && exe.filename() == "initdb") return pid;
      }
      auto now = m_->GetInstance(inst.id);
      if (!now || now->status != "downloading") return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<Manager> m_;
  std::string version_;
};

TEST_F(PostgresLifecycle, AServerThatRefusesToStartFailsAtOnceWithItsReason) {
  auto inst = Create("strict");
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_EQ(SetupOutcome(inst->id), "stopped");
  // PostgreSQL refuses a data folder that others may read.
  ASSERT_EQ(::chmod(inst->data_dir.c_str(), 0755), 0);

  auto t0 = Clock::now();
  Status s = m_->StartInstance(inst->id);
  auto took = Clock::now() - t0;

  ASSERT_FALSE(s);
  // Well short of the health deadline (15 s), with room for a loaded machine.
  EXPECT_LT(took, 12s) << "the start waited for the deadline";
  const std::string text = s.error().Text();
  EXPECT_TRUE(text.starts_with("start strict: server exited with exit status 1\n")) << text;
  EXPECT_NE(text.find("has invalid permissions"), std::string::npos) << text;
  auto now = m_->GetInstance(inst->id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, "error");
  EXPECT_EQ(now->pid, 0);
}

TEST_F(PostgresLifecycle, AnInitialisationKilledMidwayIsDoneAgainBeforeTheFirstStart) {
  auto inst = Create("half");
  ASSERT_TRUE(inst) << inst.error().Text();
  auto initdb = InitdbMidway(*inst);
  ASSERT_TRUE(initdb) << "initdb ended before it could be killed";
  ASSERT_EQ(::kill(-*initdb, SIGKILL), 0);
  EXPECT_EQ(SetupOutcome(inst->id), "error");

  // The session died there: the next one finds the row still "downloading".
  m_.reset();
  {
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->UpdateStatus(inst->id, "downloading", 0));
    (void)(*st)->Close();
  }
  m_ = Build();
  ASSERT_TRUE(m_);
  ASSERT_EQ(m_->GetInstance(inst->id)->status, "stopped");

  ASSERT_TRUE(StartReady(*m_, inst->id));
  const std::string bin = paths::Join({paths::EnginePath("postgresql", version_), "bin"});
  auto query = RunClient(bin, "psql",
                         {"-h", "127.0.0.1", "-p", std::to_string(inst->port), "-U", "postgres",
                          "-d", "postgres", "-tAc", "select 40 + 2"});
  EXPECT_TRUE(query.Ok()) << query.output;
  EXPECT_EQ(query.output, "42\n");
  EXPECT_TRUE(m_->StopInstance(inst->id));
}

TEST_F(PostgresLifecycle, StartAndStopLeaveNoFatalLineInTheServerLog) {
  auto inst = Create("quiet");
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_EQ(SetupOutcome(inst->id), "stopped");
  const std::string bin = paths::Join({paths::EnginePath("postgresql", version_), "bin"});
  auto query = [&](const std::string& sql) {
    return RunClient(bin, "psql",
                     {"-h", "127.0.0.1", "-p", std::to_string(inst->port), "-U", "postgres", "-d",
                      "postgres", "-tAc", sql})
        .output;
  };
  // Asked as postgres: a connection as a role that is not there yet would
  // leave its own FATAL line.
  const std::string has_dev = "select count(*) from pg_roles where rolname = 'dev'";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(StartReady(*m_, inst->id));
    // A client connects as soon as the start has returned.
    EXPECT_EQ(query("select 40 + 2"), "42\n");
    // The second superuser follows without anyone waiting for it.
    const auto deadline = Clock::now() + 10s;
    while (query(has_dev) != "1\n" && Clock::now() < deadline) {
    }
    EXPECT_EQ(query(has_dev), "1\n");
    ASSERT_TRUE(m_->StopInstance(inst->id));
  }
  std::ifstream in(paths::Join({inst->log_dir, "server.log"}));
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("database system is shut down"), std::string::npos) << log;
  EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

TEST_F(PostgresLifecycle, DeletingDuringInitdbLeavesNoFolder) {
  auto inst = Create("doomed");
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_TRUE(InitdbMidway(*inst)) << "initdb ended before the delete";

  Status deleted = m_->DeleteInstance(inst->id);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  m_->WaitForBackgroundTasks();

  EXPECT_FALSE(m_->GetInstance(inst->id));
  EXPECT_FALSE(fs::exists(paths::InstancePath(inst->id)));
}

}  // namespace
}  // namespace velmora::manager::testing
