// What watching servers costs, at any number of rows; four parts, each side
// by side in one run, the sides taking turns going first, with min / median
// / max per side, the ratio of the medians against the baseline and the goal.
//
// a  The application's own CPU (getrusage of this process: every thread of
//    the manager) over a window of WINDOW s while 10 and 50
//    Manager::StopInstance calls wait on Redis servers whose shutdown save is
//    slowed to some 20 s (KEYS keys, rdb-key-save-delay), against the same
//    servers running with no stop under way over the same window.
//    Goal: the extra CPU is at most 1 % of one core per 10 waiting stops.
// b  Manager::StopAll of 10, 50 and 100 running Redis against the same
//    servers stopped by hand at once (`redis-cli shutdown` to every one in
//    parallel, or with --by-hand sigterm SIGTERM to every one, until every
//    server process has exited). Goal: <= 1.2x at each size.
// c  The quit's stop-all (RefuseStarts, AskServersToStop, then
//    StopAllWithResults with the quit's 20 s bound) and StopAll, on a
//    manager over 1,000 stopped rows against one over an empty store (no
//    server runs). Goal: <= 1.2x or at most 100 ms more.
// d  MariaDB's Manager::StartInstance until "running" against the same
//    mariadbd launched by hand (its command line, environment and working
//    folder) and probed until it answers. Goal: <= 1.1x.
//
// Usage (as an unprivileged user: MariaDB refuses root):
//   watch_cost_bench [--rounds N] [--only abcd] [--window S] [--keys N]
//                    [--delay-us N] [--rows N] [--by-hand redis-cli|sigterm]

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engines/command.h"
#include "engines/ownership.h"
#include "engines/process.h"
#include "figures.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "startup_rounds.h"
#include "support/enginedist.h"
#include "support/free_port.h"
#include "support/redis_fill.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vm = velmora::manager;
namespace vt = velmora::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::Status;
using velmora::domain::Instance;
using namespace velmora::bench;

namespace {

const char* Holds(bool ok) { return ok ? "holds" : "MISSED"; }

// CPU time (user + system) of every thread of this process so far.
double CpuSecs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Runs `work(i)` for i in [0, n) on up to `width` threads.
void Parallel(size_t n, size_t width, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min(n, width); ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < n;) work(i);
    });
  }
  for (auto& t : threads) t.join();
}

class Servers {
 public:
  explicit Servers(vm::Manager& m) : m_(m) {}

  Instance Row(const std::string& id) {
    auto got = m_.GetInstance(id);
    if (!got) Die("row: " + got.error().Text());
    return *got;
  }

  // Creates `n` more instances of `engine` and waits for their set-up.
  void Create(const std::string& engine, size_t n) {
    std::vector<std::string> made;
    for (size_t i = 0; i < n; ++i) {
      // A free port may still be booked by a stopped row of ours: another.
      auto inst = m_.CreateInstance(
          {fmt::format("{}-{}", engine, ids_.size() + i), engine, "latest", vt::FreePort()});
      for (int again = 0; !inst && again < 20; ++again) {
        inst = m_.CreateInstance(
            {fmt::format("{}-{}", engine, ids_.size() + i), engine, "latest", vt::FreePort()});
      }
      if (!inst) Die("create: " + inst.error().Text());
      made.push_back(inst->id);
    }
    for (const auto& id : made) {
      for (int i = 0; i < 6000 && Row(id).status != "stopped"; ++i) {
        if (Row(id).status == "error") Die("set-up of " + engine + " failed");
        std::this_thread::sleep_for(50ms);
      }
      if (Row(id).status != "stopped") Die("set-up of " + engine + " timed out");
      ids_.push_back(id);
    }
  }

  const std::vector<std::string>& Ids() const { return ids_; }

  void StartFirst(size_t n) {
    Parallel(n, 8, [&](size_t i) {
      if (Status s = m_.StartInstance(ids_[i]); !s) Die("start: " + s.error().Text());
    });
  }

  // Waits until the first `n` rows read "stopped".
  void AwaitStopped(size_t n) {
    const auto end = Clock::now() + 120s;
    for (size_t i = 0; i < n; ++i) {
      while (Row(ids_[i]).status != "stopped") {
        if (Clock::now() > end) Die("row " + ids_[i] + " reads " + Row(ids_[i]).status);
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  velmora::engines::ToolRun Cli(const Instance& inst, std::vector<std::string> args) {
    std::string bin =
        velmora::paths::Join({velmora::paths::EnginePath(inst.engine, inst.version), "bin"});
    args.insert(args.begin(), {"-p", std::to_string(inst.port)});
    return velmora::engines::CombinedOutput(
        velmora::engines::Command(bin, velmora::paths::Join({bin, "redis-cli"}), std::move(args)));
  }

 private:
  vm::Manager& m_;
  std::vector<std::string> ids_;
};

// --- a: CPU while stops wait ------------------------------------------------

void PartA(vm::Manager& m, Servers& redis, int rounds, double window, int keys, int delay_us) {
  std::cout << fmt::format(
                   "a  the app's own CPU over {:.0f} s while N stops wait on saving Redis ({} "
                   "keys, {} us a key: a save of ~{:.0f} s) against the same N servers running "
                   "with no stop (% of one core; min / median / max)\n",
                   window, keys, delay_us, keys * delay_us / 1e6)
            << std::flush;
  for (size_t n : {size_t{10}, size_t{50}}) {
    std::vector<double> waiting, idle;
    int finished_early = 0;
    auto load = [&] {
      redis.StartFirst(n);
      Parallel(n, 8, [&](size_t i) {
        Instance inst = redis.Row(redis.Ids()[i]);
        if (vt::FillRedis(inst.port, keys) != static_cast<size_t>(keys)) Die("fill");
        if (!redis.Cli(inst, {"config", "set", "rdb-key-save-delay", std::to_string(delay_us)})
                 .Ok()) {
          Die("config set");
        }
      });
    };
    for (int r = 0; r < rounds; ++r) {
      auto with_stops = [&] {
        load();
        std::atomic<int> done{0};
        std::vector<std::thread> stops;
        for (size_t i = 0; i < n; ++i) {
          stops.emplace_back([&, i] {
            (void)m.StopInstance(redis.Ids()[i]);
            ++done;
          });
        }
        std::this_thread::sleep_for(1s);  // every stop under way
        const double c0 = CpuSecs();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const double cpu = CpuSecs() - c0;
        const double wall = Ms(Clock::now() - t0) / 1000;
        finished_early += done.load();
        waiting.push_back(100 * cpu / wall);
        for (auto& t : stops) t.join();
        redis.AwaitStopped(n);
      };
      auto without = [&] {
        load();
        std::this_thread::sleep_for(1s);
        const double c0 = CpuSecs();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const double cpu = CpuSecs() - c0;
        idle.push_back(100 * cpu / (Ms(Clock::now() - t0) / 1000));
        Parallel(n, 8, [&](size_t i) {
          (void)redis.Cli(redis.Row(redis.Ids()[i]), {"config", "set", "rdb-key-save-delay", "0"});
        });
        if (Status s = m.StopAll(); !s) Die("stop all: " + s.error().Text());
      };
      InTurns(r, with_stops, without);
    }
    const Spread w = Of(waiting), i = Of(idle);
    const double extra = w.median - i.median;
    const double goal = static_cast<double>(n) / 10;
    std::cout << fmt::format(
                     "   {:3} waiting stops  {}   no stop (baseline) {}   ratio {:.2f}   extra "
                     "{:.2f} % of a core, goal <= {:.0f} %: {}\n",
                     n, Text(w, "%", 2), Text(i, "%", 2), i.median > 0 ? w.median / i.median : 0,
                     extra, goal, Holds(extra <= goal))
              << std::flush;
    if (finished_early > 0) {
      std::cout << fmt::format("       WARNING: {} stops ended before the window did\n",
                               finished_early);
    }
  }
}

// --- b: StopAll against stops by hand ----------------------------------------

void PartB(vm::Manager& m, Servers& redis, int rounds, bool by_signal) {
  std::cout << fmt::format(
      "b  StopAll of N running Redis against the same servers stopped by hand at once "
      "({} to each in parallel, until every process has exited; ms)\n",
      by_signal ? "SIGTERM" : "redis-cli shutdown");
  for (size_t n : {size_t{10}, size_t{50}, size_t{100}}) {
    std::vector<double> ours, hand;
    for (int r = 0; r < rounds; ++r) {
      auto stop_all = [&] {
        redis.StartFirst(n);
        const auto t0 = Clock::now();
        if (Status s = m.StopAll(); !s) Die("stop all: " + s.error().Text());
        ours.push_back(Ms(Clock::now() - t0));
        redis.AwaitStopped(n);
      };
      auto by_hand = [&] {
        redis.StartFirst(n);
        std::vector<Instance> rows;
        std::vector<std::unique_ptr<velmora::engines::ExitWatch>> watches;
        for (size_t i = 0; i < n; ++i) {
          rows.push_back(redis.Row(redis.Ids()[i]));
          watches.push_back(std::make_unique<velmora::engines::ExitWatch>(rows.back().pid));
        }
        const auto t0 = Clock::now();
        Parallel(n, n, [&](size_t i) {
          if (by_signal) {
            ::kill(static_cast<pid_t>(rows[i].pid), SIGTERM);
          } else {
            (void)redis.Cli(rows[i], {"shutdown"});
          }
          if (!watches[i]->WaitExit(120s)) Die("redis did not exit after shutdown");
        });
        hand.push_back(Ms(Clock::now() - t0));
        redis.AwaitStopped(n);
      };
      InTurns(r, stop_all, by_hand);
    }
    const Spread o = Of(ours), h = Of(hand);
    const double ratio = o.median / h.median;
    std::cout << fmt::format("   {:3} Redis  StopAll {}   by hand (baseline) {}   ratio {:.2f}   "
                             "goal <= 1.2: {}\n",
                             n, Text(o, "ms"), Text(h, "ms"), ratio, Holds(ratio <= 1.2))
              << std::flush;
  }
}

// --- c: stopped rows ------------------------------------------------------------

struct RowsRound {
  double stop_all = 0;
  double quit = 0;
};

// A manager over the data root, through its repair, then timed: StopAll,
// then the quit's sequence.
RowsRound TimeRows(const std::string& root) {
  vt::ScopedEnv data("VELMORA_DATA_DIR", root);
  auto made = vm::New(vm::Options{});
  if (!made) Die("manager: " + made.error().Text());
  vm::Manager& m = **made;
  m.WaitForRepair();
  m.WaitForBackgroundTasks();
  RowsRound r;
  auto t0 = Clock::now();
  if (Status s = m.StopAll(); !s) Die("stop all: " + s.error().Text());
  r.stop_all = Ms(Clock::now() - t0);
  t0 = Clock::now();
  m.RefuseStarts();
  m.AskServersToStop();
  vm::StopAllOutcome out = m.StopAllWithResults(Clock::now() + 20s);
  r.quit = Ms(Clock::now() - t0);
  if (!out.status) Die("quit's stop-all: " + out.status.error().Text());
  (void)m.Close();
  return r;
}

void PartC(const std::string& tmp, int rounds, int rows) {
  const std::string full = tmp + "/rows", empty = tmp + "/empty";
  velmora::bench::SeedDataRoot(full, rows);
  velmora::bench::SeedDataRoot(empty, 0);
  std::vector<double> full_all, full_quit, empty_all, empty_quit;
  for (int r = 0; r < rounds; ++r) {
    InTurns(
        r,
        [&] {
          RowsRound x = TimeRows(full);
          full_all.push_back(x.stop_all);
          full_quit.push_back(x.quit);
        },
        [&] {
          RowsRound x = TimeRows(empty);
          empty_all.push_back(x.stop_all);
          empty_quit.push_back(x.quit);
        });
  }
  std::cout << fmt::format("c  {} stopped rows (nothing running) against an empty store (ms)\n",
                           rows);
  auto line = [rows](const char* what, const std::vector<double>& a,
                     const std::vector<double>& b) {
    const Spread o = Of(a), h = Of(b);
    const double ratio = h.median > 0 ? o.median / h.median : 0;
    const bool ok = ratio <= 1.2 || o.median - h.median <= 100;
    std::cout << fmt::format("   {:<8} {} rows {}   empty (baseline) {}   ratio {:.2f}, {:+.1f} ms"
                             "   goal <= 1.2x or <= +100 ms: {}\n",
                             what, rows, Text(o, "ms"), Text(h, "ms"), ratio, o.median - h.median,
                             Holds(ok))
              << std::flush;
  };
  line("quit", full_quit, empty_quit);
  line("StopAll", full_all, empty_all);
}

// --- d: MariaDB's start -----------------------------------------------------------

void WaitDown(vm::EngineRunner& runner, const Instance& inst, pid_t pid) {
  const auto t0 = Clock::now();
  while (!Gone(pid) || runner.IsRunning(inst)) {
    if (Clock::now() - t0 > 60s) Die("server " + std::to_string(pid) + " did not go away");
    std::this_thread::sleep_for(2ms);
  }
}

bool LogSaysSince(const std::string& file, std::uintmax_t from, const std::string& phrase) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return rest.find(phrase) != std::string::npos;
}

void PartD(vm::Manager& m, vm::EngineRunner& runner, Servers& maria, int rounds) {
  const std::string id = maria.Ids().at(0);
  // One start through the manager, stopped again afterwards: its time.
  auto ours = [&] {
    const auto t0 = Clock::now();
    if (Status s = m.StartInstance(id); !s) Die("start: " + s.error().Text());
    const double ms = Ms(Clock::now() - t0);
    Instance inst = maria.Row(id);
    if (Status s = m.StopInstance(id); !s) Die("stop: " + s.error().Text());
    WaitDown(runner, inst, static_cast<pid_t>(inst.pid));
    return ms;
  };
  (void)ours();  // warm-up
  // The launch to copy.
  if (Status s = m.StartInstance(id); !s) Die("start: " + s.error().Text());
  Instance inst = maria.Row(id);
  const std::string proc = "/proc/" + std::to_string(inst.pid);
  velmora::engines::SpawnOptions launch;
  std::vector<std::string> argv = ReadNulList(proc + "/cmdline");
  launch.path = fs::read_symlink(proc + "/exe").string();
  launch.args.assign(argv.begin() + 1, argv.end());
  launch.env = ReadNulList(proc + "/environ");
  launch.working_dir = fs::read_symlink(proc + "/cwd").string();
  launch.output = velmora::engines::OutputMode::kAppendToFile;
  launch.output_path = inst.log_dir + "/bench-by-hand.log";
  if (Status s = m.StopInstance(id); !s) Die("stop: " + s.error().Text());
  WaitDown(runner, inst, static_cast<pid_t>(inst.pid));

  auto by_hand = [&] {
    const std::string log = inst.log_dir + "/mariadb.log";
    std::error_code ec;
    const std::uintmax_t from = fs::exists(log) ? fs::file_size(log, ec) : 0;
    const auto t0 = Clock::now();
    auto p = velmora::engines::Process::Spawn(launch);
    if (!p) Die("by hand: " + p.error().Text());
    // The same probe the manager uses, asked as often as it can be.
    while (!runner.IsRunning(inst)) {
      if (Clock::now() - t0 > 60s) Die("by hand: not ready within 60 s");
      std::this_thread::sleep_for(1ms);
    }
    const double ms = Ms(Clock::now() - t0);
    // Stopped only once fully up: a MariaDB answers before it handles a stop.
    while (!LogSaysSince(log, from, "ready for connections")) {
      if (Clock::now() - t0 > 60s) Die("by hand: never said it was ready");
      std::this_thread::sleep_for(1ms);
    }
    (void)p->Signal(SIGTERM);
    if (auto w = p->WaitFor(60s); !w || !w->has_value()) {
      (void)p->SignalGroup(SIGKILL);
      (void)p->Wait();
      std::cout << "   (a hand-launched MariaDB ignored SIGTERM and was killed)\n";
    }
    WaitDown(runner, inst, p->Pid());
    return ms;
  };
  std::vector<double> mgr, hand;
  for (int r = 0; r < rounds; ++r) {
    InTurns(r, [&] { mgr.push_back(ours()); }, [&] { hand.push_back(by_hand()); });
  }
  const Spread o = Of(mgr), h = Of(hand);
  const double ratio = o.median / h.median;
  std::cout << fmt::format("d  MariaDB StartInstance to \"running\" {}   mariadbd by hand until it "
                           "answers (baseline) {}   ratio {:.2f}   goal <= 1.1: {}\n",
                           Text(o, "ms"), Text(h, "ms"), ratio, Holds(ratio <= 1.1))
            << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, keys = 2000, delay_us = 10000, rows = 1000;
  double window = 8;
  std::string only = "abcd";
  bool by_signal = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--rounds") rounds = std::atoi(v);
    else if (a == "--only") only = v;
    else if (a == "--window") window = std::atof(v);
    else if (a == "--keys") keys = std::atoi(v);
    else if (a == "--delay-us") delay_us = std::atoi(v);
    else if (a == "--rows") rows = std::atoi(v);
    else if (a == "--by-hand") by_signal = std::string(v) == "sigterm";
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (::geteuid() == 0) {
    std::cerr << "watch_cost_bench: run as an unprivileged user (MariaDB refuses root)\n";
    return 2;
  }
  auto has = [&](char c) { return only.find(c) != std::string::npos; };
  std::cout << fmt::format("load at start: {}   ({} rounds)\n", Load(), rounds) << std::flush;
  int status = 0;
  try {
    auto dist = vt::EngineDist::Start();
    if (!dist) Die("engine distribution: " + dist.error().Text());
    vt::TempDir tmp;
    vt::ScopedEnv manifest("VELMORA_MANIFEST_URL", (*dist)->ManifestUrl());
    if (has('a') || has('b') || has('d')) {
      vt::ScopedEnv data("VELMORA_DATA_DIR", tmp.Sub("servers"));
      vm::Registry registry = vm::DefaultRegistry();
      vm::Options options;
      options.engines = registry;
      auto made = vm::New(std::move(options));
      if (!made) Die("manager: " + made.error().Text());
      vm::Manager& m = **made;
      struct StopAllOnExit {
        vm::Manager& m;
        ~StopAllOnExit() { (void)m.StopAll(); }
      } cleanup{m};
      m.WaitForBackgroundTasks();
      Servers redis(m);
      auto t = Clock::now();
      auto took = [&] {
        std::cout << fmt::format("   (took {:.0f} s, load now {})\n", Ms(Clock::now() - t) / 1000,
                                 Load())
                  << std::flush;
        t = Clock::now();
      };
      if (has('a') || has('b')) {
        redis.Create("redis", has('b') ? 100 : 50);
        std::cout << "   set-up of the Redis instances";
        took();
      }
      if (has('a')) {
        PartA(m, redis, rounds, window, keys, delay_us);
        took();
      }
      if (has('b')) {
        PartB(m, redis, rounds, by_signal);
        took();
      }
      if (has('d')) {
        Servers maria(m);
        maria.Create("mariadb", 1);
        PartD(m, *registry.at("mariadb"), maria, rounds);
        took();
      }
    }
    if (has('c')) {
      const auto t = Clock::now();
      PartC(tmp.Sub("rows"), rounds, rows);
      std::cout << fmt::format("   (took {:.0f} s)\n", Ms(Clock::now() - t) / 1000);
    }
  } catch (const std::exception& e) {
    std::cerr << "watch_cost_bench: " << e.what() << "\n";
    status = 1;
  }
  std::cout << "load at end: " << Load() << "\n";
  return status;
}
