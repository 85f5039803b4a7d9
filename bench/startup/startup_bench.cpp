// Time until the application object is ready to serve the window: the
// application object made (manager and store opened: what the entry does
// before it shows the window) and the startup hook run with a shell, after
// which the bridge and the instance list are served. With 1,000 stored
// PostgreSQL instances (the engine installed, every row "stopped") against
// an empty store; the two sides alternate. Goal: ratio of the medians <= 1.2.
// Also shown: when the page's first list is answered (it carries the rows
// themselves) and when the background repair is through.
//
// The window is left out here; window_bench times the real window, and
// prints these figures beside its own.
//
// Usage (as an unprivileged user): startup_bench [rounds] [instances]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "startup_rounds.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace velmora::bench;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  try {
    velmora::testing::TempDir tmp;
    // An unreachable manifest address: the background fetch ends at once.
    velmora::testing::ScopedEnv manifest("VELMORA_MANIFEST_URL",
                                         "http://127.0.0.1:9/manifest.json");
    const std::string empty = tmp.Sub("empty");
    const std::string full = tmp.Sub("full");
    SeedDataRoot(empty, 0);
    SeedDataRoot(full, count);
    (void)TimeBackend(empty);  // warm-up of both sides: caches, first-use costs
    (void)TimeBackend(full);

    std::vector<double> empty_ready, full_ready, empty_list, full_list, full_repair;
    for (int i = 0; i < rounds; ++i) {
      // Alternate which side goes first.
      for (int side = 0; side < 2; ++side) {
        bool is_full = (side == 0) == (i % 2 == 0);
        BackendRound r = TimeBackend(is_full ? full : empty);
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
    std::printf("  %5d stored PostgreSQL   %8.1f %8.1f %8.1f\n", count, fl.min, fl.median, fl.max);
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
