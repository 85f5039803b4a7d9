/*
 * Seeds data roots with stored instances and times the backend's start-up in-process. Both
 * functions set VELMORA_DATA_DIR for their own scope, so paths and the store resolve to the given
 * root. SeedDataRoot writes stopped rows straight through the store; TimeBackend makes the
 * application object, runs its startup hook with a fake shell, lists instances, then waits for the
 * manager's repair and background tasks.
 */
#include "startup_rounds.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "app/app.h"
#include "domain/timestamp.h"
#include "paths/paths.h"
#include "store/store.h"
#include "support/engine_install.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"

namespace velmora::bench {

void SeedDataRoot(const std::string& root, int count) {
  testing::ScopedEnv data("VELMORA_DATA_DIR", root);
  if (!paths::EnsureDirectories()) Die("ensure directories");
  // Directories are made even for count 0, so the empty side is still a prepared root.
  if (count == 0) return;
  auto version = testing::InstallEngine("postgresql");
  if (!version) Die("install postgresql: " + version.error().Text());
  auto st = store::Open(paths::AppDataRoot());
  if (!st) Die("open store: " + st.error().Text());
  for (int i = 0; i < count; ++i) {
    domain::Instance inst;
    // Ids differ only in a zero-padded index, e.g. i = 7 ends in 000000000007.
    inst.id = fmt::format("b0000000-0000-4000-8000-{:012d}", i);
    inst.name = fmt::format("PostgreSQL {}", i);
    inst.engine = "postgresql";
    inst.version = *version;
    inst.port = 20000 + i;
    inst.status = "stopped";
    std::string dir = paths::InstancePath(inst.id);
    inst.data_dir = dir + "/data";
    inst.config_dir = dir + "/config";
    inst.log_dir = dir + "/logs";
    inst.run_dir = dir + "/run";
    inst.created_at = domain::Timestamp::FromUnix(1700000000 + i);
    inst.updated_at = inst.created_at;
    if (auto saved = (*st)->SaveInstance(inst); !saved) Die("save: " + saved.error().Text());
  }
  (void)(*st)->Close();
}

BackendRound TimeBackend(const std::string& root) {
  testing::ScopedEnv data("VELMORA_DATA_DIR", root);
  auto t0 = Clock::now();
  app::AppOptions o;
  o.exit = [](int) {};
  o.diag = [](std::string_view) {};
  auto app = app::App::NewApp(std::move(o));
  testing::FakeShell shell;
  app->startup(shell);
  auto t1 = Clock::now();
  // Timed after startup, so list_ms includes ready_ms.
  auto listed = app->ListInstances();
  auto t2 = Clock::now();
  if (!listed) Die("list: " + listed.error().Text());
  auto m = app->getMgr();
  if (!m) Die("manager: " + m.error().Text());
  (*m)->WaitForRepair();
  auto t3 = Clock::now();
  (*m)->WaitForBackgroundTasks();
  app::setGlobalApp(nullptr);
  // Every figure counts from t0, in the field order of BackendRound.
  return {Ms(t1 - t0), Ms(t2 - t0), Ms(t3 - t0), listed->size()};
}

}  // namespace velmora::bench
