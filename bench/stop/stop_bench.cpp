// Stop of a Redis whose shutdown save takes long, and of a frozen one.
//
// Saving: a Redis holding KEYS keys, its snapshot slowed by
// rdb-key-save-delay (DELAY µs a key) so that the save takes some 40 s, is
// stopped by Manager::StopInstance (ours) and, in the same rounds, by hand
// with `redis-cli shutdown save` until its process has gone (the baseline:
// the engine's own save, which nothing cuts short). The sides take turns
// going first. Each prints min / median / max and the keys found after the
// next start; the figure is the ratio of the medians (ours / by hand),
// which is about 1 when the stop waits for the whole save and keeps every
// key.
//
// Frozen: a SIGSTOPped Redis stopped by Manager::StopInstance; the figure is
// its time against the stall limit (the stop ends it by force once it has
// done nothing for that long).
//
// Usage: stop_bench [rounds] [keys] [delay_us]

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engines/command.h"
#include "engines/ownership.h"
#include "engines/process.h"
#include "engines/progress.h"
#include "figures.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "support/enginedist.h"
#include "support/free_port.h"
#include "support/redis_fill.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vm = velmora::manager;
namespace vt = velmora::testing;
using namespace std::chrono_literals;
using velmora::Status;
using namespace velmora::bench;

namespace {

class Bench {
 public:
  Bench(int keys, int delay_us) : keys_(keys), delay_us_(delay_us) {
    auto m = vm::New(vm::Options{});
    if (!m) Die("manager: " + m.error().Text());
    m_ = std::move(*m);
    m_->WaitForBackgroundTasks();
    auto made = m_->CreateInstance({"bench", "redis", "latest", vt::FreePort()});
    if (!made) Die("create: " + made.error().Text());
    id_ = made->id;
    for (int i = 0; i < 1200 && Row().status == "downloading"; ++i) std::this_thread::sleep_for(100ms);
    if (Row().status != "stopped") Die("set-up ended " + Row().status);
  }

  // A running server with every key written and its save slowed down.
  velmora::domain::Instance Loaded() {
    if (Status s = m_->StartInstance(id_); !s) Die("start: " + s.error().Text());
    velmora::domain::Instance inst = Row();
    if (vt::FillRedis(inst.port, keys_) != static_cast<std::size_t>(keys_)) Die("fill");
    Cli(inst, {"config", "set", "rdb-key-save-delay", std::to_string(delay_us_)});
    return inst;
  }

  // The keys the server has after its next start; the save is quick again.
  long long KeysAfterRestart() {
    if (Status s = m_->StartInstance(id_); !s) Die("restart: " + s.error().Text());
    velmora::domain::Instance inst = Row();
    std::string out = Cli(inst, {"dbsize"});
    Cli(inst, {"config", "set", "rdb-key-save-delay", "0"});
    if (Status s = m_->StopInstance(id_); !s) Die("stop: " + s.error().Text());
    return std::atoll(out.c_str());
  }

  double Ours() {
    Loaded();
    const auto began = Clock::now();
    Status s = m_->StopInstance(id_);
    const double took = Secs(Clock::now() - began);
    if (!s) std::cout << "  ours: " << s.error().Text() << "\n";
    return took;
  }

  double ByHand() {
    velmora::domain::Instance inst = Loaded();
    velmora::engines::ExitWatch server(inst.pid);
    const auto began = Clock::now();
    Cli(inst, {"shutdown", "save"}, /*may_fail=*/true);
    while (!server.WaitExit(10min)) {
    }
    const double took = Secs(Clock::now() - began);
    // The row follows the server's clean end by itself.
    for (int i = 0; i < 100 && Row().status != "stopped"; ++i) std::this_thread::sleep_for(100ms);
    return took;
  }

  double Frozen(std::string& said) {
    if (Status s = m_->StartInstance(id_); !s) Die("start: " + s.error().Text());
    ::kill(static_cast<pid_t>(Row().pid), SIGSTOP);
    const auto began = Clock::now();
    Status s = m_->StopInstance(id_);
    const double took = Secs(Clock::now() - began);
    said = s ? "ok" : s.error().Text();
    return took;
  }

 private:
  velmora::domain::Instance Row() {
    auto got = m_->GetInstance(id_);
    if (!got) Die("row: " + got.error().Text());
    return *got;
  }

  std::string Cli(const velmora::domain::Instance& inst, std::vector<std::string> args,
                  bool may_fail = false) {
    std::string bin = velmora::paths::Join(
        {velmora::paths::EnginePath(inst.engine, inst.version), "bin"});
    args.insert(args.begin(), {"-p", std::to_string(inst.port)});
    auto run = velmora::engines::CombinedOutput(velmora::engines::Command(
        bin, velmora::paths::Join({bin, "redis-cli"}), std::move(args)));
    if (!run.Ok() && !may_fail) Die("redis-cli: " + run.output);
    return run.output;
  }

  int keys_;
  int delay_us_;
  std::unique_ptr<vm::Manager> m_;
  std::string id_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int keys = argc > 2 ? std::atoi(argv[2]) : 200000;
  const int delay = argc > 3 ? std::atoi(argv[3]) : 150;
  try {
    auto dist = vt::EngineDist::Start();
    if (!dist) Die("engine distribution: " + dist.error().Text());
    vt::TempDir tmp;
    vt::ScopedEnv root("VELMORA_DATA_DIR", tmp.Sub("root"));
    vt::ScopedEnv manifest("VELMORA_MANIFEST_URL", (*dist)->ManifestUrl());
    Bench bench(keys, delay);

    std::vector<double> ours, hand, frozen;
    std::vector<long long> ours_keys, hand_keys;
    std::string said;
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        if ((side + r) % 2 == 0) {
          ours.push_back(bench.Ours());
          ours_keys.push_back(bench.KeysAfterRestart());
        } else {
          hand.push_back(bench.ByHand());
          hand_keys.push_back(bench.KeysAfterRestart());
        }
      }
      frozen.push_back(bench.Frozen(said));
      std::cout << fmt::format(
                       "round {}: ours {:.1f} s ({} keys), by hand {:.1f} s ({} keys), frozen "
                       "{:.1f} s\n",
                       r + 1, ours.back(), ours_keys.back(), hand.back(), hand_keys.back(),
                       frozen.back())
                << std::flush;
    }
    const Spread o = Of(ours), h = Of(hand), f = Of(frozen);
    const double stall = std::chrono::duration<double>(velmora::engines::kStallLimit).count();
    std::cout << fmt::format("\nRedis with {} keys, save slowed by {} µs a key, {} rounds\n", keys,
                             delay, rounds)
              << fmt::format("stop while saving, ours            min {:.1f} / median {:.1f} / max "
                             "{:.1f} s; keys kept min {} of {}\n",
                             o.min, o.median, o.max,
                             *std::min_element(ours_keys.begin(), ours_keys.end()), keys)
              << fmt::format("redis-cli shutdown save (baseline) min {:.1f} / median {:.1f} / max "
                             "{:.1f} s; keys kept min {} of {}\n",
                             h.min, h.median, h.max,
                             *std::min_element(hand_keys.begin(), hand_keys.end()), keys)
              << fmt::format("ratio ours / baseline (medians): {:.2f}\n", o.median / h.median)
              << fmt::format("stop of a frozen server          min {:.1f} / median {:.1f} / max "
                             "{:.1f} s; ratio to the {:.0f} s stall limit {:.2f}; said: {}\n",
                             f.min, f.median, f.max, stall, f.median / stall, said);
  } catch (const std::exception& e) {
    std::cerr << "stop_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
