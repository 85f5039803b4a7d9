// P1: Manager::StartInstance to "running" against the engine's own ready
//     time: the same server binary launched by hand with the same command
//     line, environment and working folder, probed as tightly as it can be
//     until it answers. PostgreSQL, MariaDB and Redis; the two sides take
//     turns going first. Goal: manager <= by hand + 15 ms (medians). The
//     hand-launched server is stopped only once it is fully up (MariaDB
//     answers on its port before it handles a stop: its log's "ready for
//     connections" is awaited), with its own graceful signal, and must exit
//     by itself; a round that needed a kill is counted and shown.
// P3: StopAll of four running instances against the slowest single stop.
//     Goal: ratio <= 1.3. Beside it, the same ratio for the same four
//     servers launched by hand and stopped with their engines' own tools.
//
// Usage (as an unprivileged user): manager_bench [rounds]

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engines/process.h"
#include "figures.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "support/enginedist.h"
#include "support/free_port.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vm = velmora::manager;
using namespace std::chrono_literals;
using namespace velmora::bench;

namespace {

// Creates an instance and waits for its set-up to end.
velmora::domain::Instance Create(vm::Manager& m, const std::string& engine,
                                 const std::string& name) {
  auto inst = m.CreateInstance({name, engine, "latest", velmora::testing::FreePort()});
  if (!inst) Die("create " + engine + ": " + inst.error().Text());
  for (int i = 0; i < 2400; ++i) {
    auto now = m.GetInstance(inst->id);
    if (now && now->status == "stopped") return *now;
    if (now && now->status == "error") Die("set-up of " + engine + " failed");
    std::this_thread::sleep_for(50ms);
  }
  Die("set-up of " + engine + " timed out");
}

// How the adapter launched a server: enough to launch it again by hand.
struct Launch {
  std::string exe;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
};

Launch LaunchOf(const velmora::domain::Instance& inst) {
  const std::string proc = "/proc/" + std::to_string(inst.pid);
  std::vector<std::string> argv = ReadNulList(proc + "/cmdline");
  if (argv.empty()) Die("no command line for pid " + std::to_string(inst.pid));
  if (inst.engine == "redis") {
    // Redis rewrites its process title; its one argument is the configuration
    // file, relative to the data folder it runs in.
    argv = {argv.at(0),
            std::filesystem::relative(inst.config_dir + "/redis.conf", inst.data_dir).string()};
  }
  Launch l;
  l.exe = std::filesystem::read_symlink(proc + "/exe").string();
  l.args.assign(argv.begin() + 1, argv.end());
  l.env = ReadNulList(proc + "/environ");
  l.cwd = std::filesystem::read_symlink(proc + "/cwd").string();
  return l;
}

// Waits until the server process has ended and its port is quiet, so the
// next launch finds neither in the way.
void WaitDown(vm::EngineRunner& runner, const velmora::domain::Instance& inst, pid_t pid) {
  auto t0 = Clock::now();
  while (!Gone(pid) || runner.IsRunning(inst)) {
    if (Clock::now() - t0 > 30s) Die("server " + std::to_string(pid) + " did not go away");
    std::this_thread::sleep_for(2ms);
  }
}

// One start through the manager, stopped again afterwards: its time.
double ManagerStart(vm::Manager& m, vm::EngineRunner& runner, const std::string& id,
                    Launch* launch = nullptr) {
  auto t0 = Clock::now();
  if (auto s = m.StartInstance(id); !s) Die("start: " + s.error().Text());
  double ms = Ms(Clock::now() - t0);
  auto inst = *m.GetInstance(id);
  if (launch) *launch = LaunchOf(inst);
  if (auto s = m.StopInstance(id); !s) Die("stop: " + s.error().Text());
  WaitDown(runner, inst, static_cast<pid_t>(inst.pid));
  return ms;
}

// Where a hand-launched MariaDB says it has finished starting.
std::string ServerLog(const velmora::domain::Instance& inst) {
  return inst.engine == "mariadb" ? inst.log_dir + "/mariadb.log" : "";
}

std::uintmax_t SizeOf(const std::string& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// True once `file` holds `phrase` after its first `from` bytes.
bool SaysSince(const std::string& file, std::uintmax_t from, const std::string& phrase) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return rest.find(phrase) != std::string::npos;
}

// Hand-launched rounds whose server did not exit by itself after its stop.
int g_killed_by_hand = 0;

// The same server launched by hand and probed until it answers; `ms` gets
// the time it took. Returned once it has fully started: a server stopped
// before that may ignore the stop, and the next start would then follow an
// unclean shutdown.
velmora::engines::Process LaunchByHand(vm::EngineRunner& runner,
                                       const velmora::domain::Instance& inst,
                                       const Launch& launch, double* ms = nullptr) {
  velmora::engines::SpawnOptions o;
  o.path = launch.exe;
  o.args = launch.args;
  o.env = launch.env;
  o.working_dir = launch.cwd;
  o.output = velmora::engines::OutputMode::kAppendToFile;
  o.output_path = inst.log_dir + "/bench-by-hand.log";
  const std::string log = ServerLog(inst);
  const std::uintmax_t log_from = log.empty() ? 0 : SizeOf(log);
  auto t0 = Clock::now();
  auto p = velmora::engines::Process::Spawn(o);
  if (!p) Die("by hand: " + p.error().Text());
  // The same probe the manager uses, asked as often as it can be.
  while (!runner.IsRunning(inst)) {
    if (Clock::now() - t0 > 15s) Die("by hand: not ready within 15 s");
    std::this_thread::sleep_for(1ms);
  }
  if (ms) *ms = Ms(Clock::now() - t0);
  while (!log.empty() && !SaysSince(log, log_from, "ready for connections")) {
    if (Clock::now() - t0 > 30s) Die("by hand: never said it was ready");
    std::this_thread::sleep_for(1ms);
  }
  return std::move(*p);
}

// Waits for a hand-launched server asked to stop; one that does not exit by
// itself is killed and counted.
void AwaitExitByHand(vm::EngineRunner& runner, const velmora::domain::Instance& inst,
                     velmora::engines::Process& p) {
  if (auto w = p.WaitFor(30s); !w || !w->has_value()) {
    ++g_killed_by_hand;
    (void)p.SignalGroup(SIGKILL);
    (void)p.Wait();
  }
  WaitDown(runner, inst, p.Pid());
}

// The same server launched by hand and probed until it answers: its time.
double ByHandStart(vm::EngineRunner& runner, const velmora::domain::Instance& inst,
                   const Launch& launch) {
  double ms = 0;
  velmora::engines::Process p = LaunchByHand(runner, inst, launch, &ms);
  // A graceful stop: SIGINT is PostgreSQL's fast shutdown, SIGTERM the
  // others' normal one.
  (void)p.Signal(inst.engine == "postgresql" ? SIGINT : SIGTERM);
  AwaitExitByHand(runner, inst, p);
  return ms;
}

// A hand-launched server stopped with its engine's own tool, as the adapters
// ask (pg_ctl's fast shutdown, the admin tool's shutdown, redis-cli's
// shutdown with a save), until it has exited: its time.
double StopByHand(vm::EngineRunner& runner, const velmora::domain::Instance& inst,
                  const Launch& launch, velmora::engines::Process& p) {
  const std::string bin = std::filesystem::path(launch.exe).parent_path().string();
  const std::string port = std::to_string(inst.port);
  velmora::engines::SpawnOptions o;
  o.env = launch.env;
  o.output = velmora::engines::OutputMode::kDiscard;
  if (inst.engine == "postgresql") {
    o.path = bin + "/pg_ctl";
    o.args = {"stop", "-D", inst.data_dir, "-m", "fast", "-W"};
  } else if (inst.engine == "mariadb") {
    o.path = bin + "/mariadb-admin";
    o.args = {"--protocol=tcp", "-u", "root", "-h", "127.0.0.1", "-P", port, "shutdown"};
  } else {
    o.path = bin + "/redis-cli";
    o.args = {"-p", port, "shutdown", "save"};
  }
  auto t0 = Clock::now();
  auto tool = velmora::engines::Process::Spawn(o);
  if (!tool) Die("stop by hand: " + tool.error().Text());
  (void)tool->Wait();
  if (auto w = p.WaitFor(30s); !w || !w->has_value()) Die("stop by hand: " + o.path + " did not stop it");
  double ms = Ms(Clock::now() - t0);
  WaitDown(runner, inst, p.Pid());
  return ms;
}

// Padded, so the lines of a table line up.
std::string Text(const Spread& s) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%7.1f /%7.1f /%7.1f ms", s.min, s.median, s.max);
  return buf;
}

}  // namespace

struct StopAllOnExit {
  vm::Manager* m = nullptr;
  ~StopAllOnExit() {
    if (m) (void)m->StopAll();
  }
};

int Run(int rounds) {
  velmora::testing::TempDir tmp;
  velmora::testing::ScopedEnv data("VELMORA_DATA_DIR", tmp.Sub("root"));
  auto dist = velmora::testing::EngineDist::Start();
  if (!dist) Die(dist.error().Text());
  velmora::testing::ScopedEnv url("VELMORA_MANIFEST_URL", (*dist)->ManifestUrl());

  vm::Registry registry = vm::DefaultRegistry();
  vm::Options options;
  options.engines = registry;
  auto made = vm::New(std::move(options));
  if (!made) Die(made.error().Text());
  vm::Manager& m = **made;
  StopAllOnExit cleanup{&m};
  m.WaitForBackgroundTasks();

  // P1.
  std::printf(
      "P1  StartInstance to \"running\" vs the same server started by hand, turns alternating "
      "(%d rounds; min / median / max)\n",
      rounds);
  for (const std::string engine : {"postgresql", "mariadb", "redis"}) {
    vm::EngineRunner& runner = *registry.at(engine);
    auto inst = Create(m, engine, "p1-" + engine);
    Launch launch;
    (void)ManagerStart(m, runner, inst.id, &launch);  // warm-up, and the launch to copy
    std::vector<double> mgr, hand;
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        mgr.push_back(ManagerStart(m, runner, inst.id));
        hand.push_back(ByHandStart(runner, inst, launch));
      } else {
        hand.push_back(ByHandStart(runner, inst, launch));
        mgr.push_back(ManagerStart(m, runner, inst.id));
      }
    }
    Spread a = Of(mgr), b = Of(hand);
    double overhead = a.median - b.median;
    std::printf(
        "    %-10s manager %s   by hand %s   overhead %+6.1f ms   ratio %.2f   goal <= +15 ms: "
        "%s\n",
        engine.c_str(), Text(a).c_str(), Text(b).c_str(), overhead, a.median / b.median,
        overhead <= 15 ? "met" : "MISSED");
  }
  if (g_killed_by_hand > 0) {
    std::printf("    WARNING: %d hand-launched server(s) ignored their stop and were killed\n",
                g_killed_by_hand);
  }

  // P3.
  std::vector<velmora::domain::Instance> four = {
      Create(m, "postgresql", "p3-pg-a"), Create(m, "postgresql", "p3-pg-b"),
      Create(m, "redis", "p3-redis-a"), Create(m, "mariadb", "p3-maria")};
  std::vector<double> ratios, alls, slowests, sums, concurrent_slowests;
  std::map<std::string, std::vector<double>> single_by_name, concurrent_by_name;
  auto start_all = [&] {
    for (auto& i : four) {
      if (auto s = m.StartInstance(i.id); !s) Die(s.error().Text());
    }
  };
  for (int round = 0; round < rounds; ++round) {
    double slowest = 0, sum = 0, all = 0;
    auto singles = [&] {
      start_all();
      for (auto& i : four) {
        auto t0 = Clock::now();
        if (auto s = m.StopInstance(i.id); !s) Die(s.error().Text());
        double took = Ms(Clock::now() - t0);
        single_by_name[i.name].push_back(took);
        slowest = std::max(slowest, took);
        sum += took;
      }
    };
    auto stop_all = [&] {
      start_all();
      auto t0 = Clock::now();
      if (auto s = m.StopAll(); !s) Die(s.error().Text());
      all = Ms(Clock::now() - t0);
    };
    InTurns(round, singles, stop_all);

    // The same four stops at once, each timed on its own: how long the
    // slowest engine takes to stop while the others stop beside it.
    start_all();
    std::vector<double> each(four.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < four.size(); ++k) {
      threads.emplace_back([&, k] {
        auto t = Clock::now();
        (void)m.StopInstance(four[k].id);
        each[k] = Ms(Clock::now() - t);
      });
    }
    for (auto& t : threads) t.join();
    for (size_t k = 0; k < four.size(); ++k) concurrent_by_name[four[k].name].push_back(each[k]);

    alls.push_back(all);
    slowests.push_back(slowest);
    sums.push_back(sum);
    concurrent_slowests.push_back(*std::max_element(each.begin(), each.end()));
    ratios.push_back(all / slowest);
  }
  double ratio = Median(ratios);
  std::printf(
      "P3  StopAll of 4 running instances (2 PostgreSQL, Redis, MariaDB) vs the slowest single "
      "stop (%d rounds, median)\n",
      rounds);
  std::printf("    StopAll             %s\n    slowest single stop %s\n", Text(Of(alls)).c_str(),
              Text(Of(slowests)).c_str());
  std::printf("    ratio of the medians %.2f (median of the rounds' ratios %.2f)   goal <= 1.3: %s\n",
              Median(alls) / Median(slowests), ratio, ratio <= 1.3 ? "met" : "MISSED");
  std::printf(
      "    for scale: the four single stops one after another %7.1f ms; the slowest of the four "
      "when they stop at the same time %7.1f ms\n",
      Median(sums), Median(concurrent_slowests));
  for (const auto& [name, times] : single_by_name) {
    std::printf("      %-11s alone %7.1f ms   beside the others %7.1f ms\n", name.c_str(),
                Median(times), Median(concurrent_by_name[name]));
  }

  // The same four servers without us: launched by hand and stopped with
  // their engines' own tools, one after another and then all at once. What
  // the engines cost each other when they stop together shows here alone.
  std::vector<Launch> launches;
  start_all();
  for (auto& i : four) launches.push_back(LaunchOf(*m.GetInstance(i.id)));
  if (auto s = m.StopAll(); !s) Die(s.error().Text());
  std::vector<double> hand_slowests, hand_alls;
  auto launch_four = [&] {
    std::vector<velmora::engines::Process> procs;
    for (size_t k = 0; k < four.size(); ++k) {
      procs.push_back(LaunchByHand(*registry.at(four[k].engine), four[k], launches[k]));
    }
    return procs;
  };
  for (int round = 0; round < rounds; ++round) {
    auto one_by_one = [&] {
      auto procs = launch_four();
      double slowest = 0;
      for (size_t k = 0; k < four.size(); ++k) {
        slowest = std::max(slowest, StopByHand(*registry.at(four[k].engine), four[k],
                                               launches[k], procs[k]));
      }
      hand_slowests.push_back(slowest);
    };
    auto together = [&] {
      auto procs = launch_four();
      auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (size_t k = 0; k < four.size(); ++k) {
        threads.emplace_back([&, k] {
          (void)StopByHand(*registry.at(four[k].engine), four[k], launches[k], procs[k]);
        });
      }
      for (auto& t : threads) t.join();
      hand_alls.push_back(Ms(Clock::now() - t0));
    };
    InTurns(round, one_by_one, together);
  }
  std::printf(
      "    by hand (the engines' own tools, no manager): all four at once %s\n"
      "                                                 slowest single    %s\n"
      "    ratio of the medians by hand %.2f\n",
      Text(Of(hand_alls)).c_str(), Text(Of(hand_slowests)).c_str(),
      Median(hand_alls) / Median(hand_slowests));
  if (g_killed_by_hand > 0) {
    std::printf("    WARNING: %d hand-launched server(s) ignored their stop and were killed\n",
                g_killed_by_hand);
  }
  return 0;
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (::geteuid() == 0) {
    std::cerr << "manager_bench: run as an unprivileged user (PostgreSQL refuses root)\n";
    return 1;
  }
  try {
    return Run(rounds);
  } catch (const std::exception& e) {
    std::cerr << "manager_bench: " << e.what() << "\n";
    return 1;
  }
}
