// Deleting an instance while other work still writes into its folder: the
// set-up task (download, then initialisation) and the configuration rewrite
// of a rename. Whichever comes first, no folder outlives the row.

#include <filesystem>
#include <fstream>
#include <thread>

#include "manager/manager_fixture.h"

namespace velmora::manager::testing {
namespace {

namespace fs = std::filesystem;

// Writes into the data folder the way an initialisation does.
Status WriteCluster(const domain::Instance& inst) {
  fs::create_directories(inst.data_dir);
  std::ofstream(inst.data_dir + "/PG_VERSION") << "15\n";
  return Ok();
}

// The events the front end received about one instance.
std::vector<RecordedEvent> EventsAbout(RecordingShell& shell, const std::string& id) {
  std::vector<RecordedEvent> out;
  for (const auto& e : shell.Events()) {
    if ((e.name == "instance:status" || e.name == "instance:error") && e.args[0] == id) {
      out.push_back(e);
    }
  }
  return out;
}

TEST_F(ManagerTest, DeletingDuringTheDownloadLeavesNoFolder) {
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"1.0"}));
  pg_->SetInstalled(false);
  pg_->SetInitFn(WriteCluster);
  download_->Hold();
  auto inst = m->CreateInstance({"db", "postgresql", "1.0", 0});
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_TRUE(download_->WaitStarted(1));

  ASSERT_TRUE(m->DeleteInstance(inst->id));
  download_->Release();
  m->WaitForBackgroundTasks();

  EXPECT_FALSE(fs::exists(paths::InstancePath(inst->id)));
  EXPECT_EQ(pg_->Calls("Initialize"), 0);
  EXPECT_TRUE(EventsAbout(*shell_, inst->id).empty());
}

TEST_F(ManagerTest, DeletingDuringTheInitialisationLeavesNoFolder) {
  auto m = Build();
  Gate init;
  pg_->SetInitFn([&](const domain::Instance& i) {
    fs::create_directories(i.data_dir);
    init.Pass();
    return WriteCluster(i);
  });
  auto inst = m->CreateInstance({"db", "postgresql", "1.0", 0});
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_TRUE(init.WaitArrived());

  ASSERT_TRUE(m->DeleteInstance(inst->id));
  EXPECT_FALSE(m->GetInstance(inst->id)) << "the row goes at once";
  init.Open();
  m->WaitForBackgroundTasks();

  EXPECT_FALSE(fs::exists(paths::InstancePath(inst->id)));
  EXPECT_TRUE(EventsAbout(*shell_, inst->id).empty());
}

TEST_F(ManagerTest, ARenameRacingADeleteNeverRecreatesTheFolder) {
  auto inst = Seed("db", "redis", "stopped");
  fs::create_directories(inst.config_dir);
  std::ofstream(inst.config_dir + "/redis.conf") << "# db\n";
  auto m = Build();
  Gate rewrite;
  redis_->SetWriteConfigFn([&](const domain::Instance& i) {
    rewrite.Pass();
    fs::create_directories(i.config_dir);
    std::ofstream(i.config_dir + "/redis.conf") << "# " << i.name << "\n";
    return Ok();
  });
  Status renamed = Ok();
  std::thread rename([&] { renamed = m->UpdateInstance(inst.id, "renamed", inst.port); });
  ASSERT_TRUE(rewrite.WaitArrived());

  // The delete waits for the rename, then removes what it wrote.
  Status deleted = Ok();
  std::thread remove([&] { deleted = m->DeleteInstance(inst.id); });
  rewrite.Open();
  rename.join();
  remove.join();

  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_TRUE(renamed);
  EXPECT_FALSE(m->GetInstance(inst.id));
  EXPECT_FALSE(fs::exists(paths::InstancePath(inst.id)));
}

}  // namespace
}  // namespace velmora::manager::testing
