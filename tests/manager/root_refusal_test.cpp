// Run as root, creating or starting an engine that refuses root fails at once
// with the reason, before anything is downloaded, launched or waited for.

#include "manager/manager_fixture.h"

namespace velmora::manager::testing {
namespace {

// Each row pairs an engine with the exact refusal text expected when run as root; an empty refusal
// marks an engine that root may run.
struct RootCase {
  std::string engine;
  std::string refusal;  // "" when the engine runs as root
};

class RootRefusalTest : public ManagerTest, public ::testing::WithParamInterface<RootCase> {
 protected:
  // Any engine name other than the three listed falls through to the Redis fake.
  FakeRunner& Runner(const std::string& engine) {
    if (engine == "postgresql") return *pg_;
    if (engine == "mariadb") return *mariadb_;
    if (engine == "mysql") return *mysql_;
    return *redis_;
  }
};

TEST_P(RootRefusalTest, CreateAsRootIsRefusedBeforeAnyWork) {
  const RootCase c = GetParam();
  // Marked not installed, so a create that went ahead would call the downloader; the empty
  // download log below then shows the refusal came first.
  Runner(c.engine).SetInstalled(false);
  // Set before Build so the manager sees root; uid 0 is what the refusal checks for.
  uid_ = 0;
  auto m = Build();
  m->SetManifest(ManifestWith(c.engine, {"1.0"}));
  auto created = m->CreateInstance({"db", c.engine, "1.0", 0});
  // Lets any download or initialization the create queued finish, so the zero counts below are
  // final.
  m->WaitForBackgroundTasks();
  if (c.refusal.empty()) {
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_EQ(Get(*m, created->id).status, "stopped");
    return;
  }
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), c.refusal);
  EXPECT_TRUE(download_->Calls().empty());
  EXPECT_EQ(Runner(c.engine).Calls("Initialize"), 0);
  EXPECT_TRUE(shell_->Events().empty());
  auto list = m->ListInstances();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_P(RootRefusalTest, StartAsRootIsRefusedAndTheRowStaysAsItWas) {
  const RootCase c = GetParam();
  auto inst = Seed("db", c.engine, "stopped");
  // Not answering, so the start-up repair leaves the seeded "stopped" row unchanged.
  Runner(c.engine).SetRunning(false);
  uid_ = 0;
  auto m = Build();
  if (c.refusal.empty()) {
    // Answering now, so the health wait of an allowed start ends at once.
    Runner(c.engine).SetRunning(true);
    ASSERT_TRUE(m->StartInstance(inst.id));
    EXPECT_EQ(Get(*m, inst.id).status, "running");
    (void)m->StopInstance(inst.id);
    return;
  }
  auto started = m->StartInstance(inst.id);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), c.refusal);
  EXPECT_EQ(Runner(c.engine).Calls("Start"), 0);
  // Zero lookups of the engine binary show the refusal comes before any launch is prepared.
  EXPECT_EQ(Runner(c.engine).Calls("EngineBinPath"), 0);
  // Nothing slept on the fake clock: no health wait was entered.
  EXPECT_EQ(clock_->Slept(), std::chrono::milliseconds(0));
  EXPECT_TRUE(shell_->Events().empty());
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
}

INSTANTIATE_TEST_SUITE_P(
    Engines, RootRefusalTest,
    ::testing::Values(
        RootCase{"postgresql", "PostgreSQL cannot run as root: start Velmora from an ordinary account"},
        RootCase{"mariadb", "MariaDB cannot run as root: start Velmora from an ordinary account"},
        RootCase{"mysql", "MySQL cannot run as root: start Velmora from an ordinary account"},
        RootCase{"redis", ""}),
    [](const ::testing::TestParamInfo<RootCase>& info) { return info.param.engine; });

// Any other user starts every engine: the refusal is about root alone.
TEST_F(ManagerTest, AnOrdinaryUserCreatesAndStartsEngineThatRefuseRoot) {
  // A uid of 1 is enough to count as not root.
  uid_ = 1;
  auto m = Build();
  m->SetManifest(ManifestWith("mariadb", {"1.0"}));
  auto created = m->CreateInstance({"db", "mariadb", "1.0", 0});
  ASSERT_TRUE(created) << created.error().Text();
  m->WaitForBackgroundTasks();
  mariadb_->SetRunning(true);
  EXPECT_TRUE(m->StartInstance(created->id));
  EXPECT_EQ(Get(*m, created->id).status, "running");
  (void)m->StopInstance(created->id);
}

}  // namespace
}  // namespace velmora::manager::testing
