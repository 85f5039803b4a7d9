// Time until the application object is ready to serve the window: the
// application object made (manager and store opened: what the entry does
// before it shows the window) and the startup hook run with a shell, after
// which the bridge and the instance list are served. With 1,000 stored
// PostgreSQL instances (the engine installed, every row "stopped") against
// an empty store; the two sides alternate. Goal: ratio of the medians <= 1.2.
// Also shown: when the page's first list is answered (it carries the rows
// themselves) and when the background repair is through.
//
// The GTK window itself is left out: it is the same on both sides, and
// under a virtual display its timing would only add noise; what the stored
// instances can add is all before the window exists.
//
// Usage (as an unprivileged user): startup_bench [rounds] [instances]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "domain/timestamp.h"
#include "paths/paths.h"
#include "store/store.h"
#include "support/engine_install.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double min, median, max;
};

Stats Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }

// Fills the data root with `count` stopped PostgreSQL instances of the
// installed version.
void Seed(const std::string& version, int count) {
  if (!velmora::paths::EnsureDirectories()) Die("ensure directories");
  auto st = velmora::store::Open(velmora::paths::AppDataRoot());
  if (!st) Die("open store: " + st.error().Text());
  for (int i = 0; i < count; ++i) {
    velmora::domain::Instance inst;
    inst.id = fmt::format("b0000000-0000-4000-8000-{:012d}", i);
    inst.name = fmt::format("PostgreSQL {}", i);
    inst.engine = "postgresql";
    inst.version = version;
    inst.port = 20000 + i;
    inst.status = "stopped";
    std::string dir = velmora::paths::InstancePath(inst.id);
    inst.data_dir = dir + "/data";
    inst.config_dir = dir + "/config";
    inst.log_dir = dir + "/logs";
    inst.run_dir = dir + "/run";
    inst.created_at = velmora::domain::Timestamp::FromUnix(1700000000 + i);
    inst.updated_at = inst.created_at;
    if (auto saved = (*st)->SaveInstance(inst); !saved) Die("save: " + saved.error().Text());
  }
  (void)(*st)->Close();
}

struct Round {
  double ready_ms;   // object made, startup hook run
  double list_ms;    // the first list answered
  double repair_ms;  // the repair through every row
  size_t listed;
};

Round Once(const std::string& root) {
  velmora::testing::ScopedEnv data("VELMORA_DATA_DIR", root);
  auto t0 = Clock::now();
  velmora::app::AppOptions o;
  o.exit = [](int) {};
  o.diag = [](std::string_view) {};
  auto app = velmora::app::App::NewApp(std::move(o));
  velmora::testing::FakeShell shell;
  app->startup(shell);
  auto t1 = Clock::now();
  auto listed = app->ListInstances();
  auto t2 = Clock::now();
  if (!listed) Die("list: " + listed.error().Text());
  auto m = app->getMgr();
  if (!m) Die("manager: " + m.error().Text());
  (*m)->WaitForRepair();
  auto t3 = Clock::now();
  (*m)->WaitForBackgroundTasks();
  velmora::app::setGlobalApp(nullptr);
  return {Ms(t1 - t0), Ms(t2 - t0), Ms(t3 - t0), listed->size()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  try {
    velmora::testing::TempDir tmp;
    // An unreachable manifest address: the background fetch ends at once.
    velmora::testing::ScopedEnv manifest("VELMORA_MANIFEST_URL", "http://127.0.0.1:9/manifest.json");
    const std::string empty = tmp.Sub("empty");
    const std::string full = tmp.Sub("full");
    {
      velmora::testing::ScopedEnv data("VELMORA_DATA_DIR", full);
      if (!velmora::paths::EnsureDirectories()) Die("ensure directories");
      auto version = velmora::testing::InstallEngine("postgresql");
      if (!version) Die("install postgresql: " + version.error().Text());
      Seed(*version, count);
    }
    (void)Once(empty);  // warm-up of both sides: caches, first-use costs
    (void)Once(full);

    std::vector<double> empty_ready, full_ready, empty_list, full_list, full_repair;
    for (int i = 0; i < rounds; ++i) {
      // Alternate which side goes first.
      for (int side = 0; side < 2; ++side) {
        bool is_full = (side == 0) == (i % 2 == 0);
        Round r = Once(is_full ? full : empty);
        if (is_full) {
          if (r.listed != static_cast<size_t>(count)) Die("the list lacks rows");
          full_ready.push_back(r.ready_ms);
          full_list.push_back(r.list_ms);
          full_repair.push_back(r.repair_ms);
        } else {
          empty_ready.push_back(r.ready_ms);
          empty_list.push_back(r.list_ms);
        }
      }
    }
    auto e = Summary(empty_ready), f = Summary(full_ready), rep = Summary(full_repair);
    auto el = Summary(empty_list), fl = Summary(full_list);
    std::printf("%d rounds, ms since start (min/median/max)\n", rounds);
    std::printf("ready to serve the window and the list\n");
    std::printf("  empty store              %8.1f %8.1f %8.1f\n", e.min, e.median, e.max);
    std::printf("  %5d stored PostgreSQL   %8.1f %8.1f %8.1f\n", count, f.min, f.median, f.max);
    std::printf("first list answered\n");
    std::printf("  empty store              %8.1f %8.1f %8.1f\n", el.min, el.median, el.max);
    std::printf("  %5d stored PostgreSQL   %8.1f %8.1f %8.1f\n", count, fl.min, fl.median,
                fl.max);
    std::printf("repair through every row (in the background)\n");
    std::printf("  %5d stored PostgreSQL   %8.1f %8.1f %8.1f\n", count, rep.min, rep.median,
                rep.max);
    std::printf("ratio of medians: %.2f (goal <= 1.20)\n", f.median / e.median);
    return f.median / e.median <= 1.2 ? 0 : 1;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "startup_bench: %s\n", ex.what());
    return 2;
  }
}
