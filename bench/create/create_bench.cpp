// Create-to-running for PostgreSQL with the engine already installed:
// Manager::CreateInstance until StartInstance has the instance "running",
// against Debian's `pg_createcluster 15 NAME --start` until the new cluster
// answers `pg_isready` (`pg_dropcluster --stop 15 NAME` after each round,
// untimed). The sides take turns going first; each prints min / median / max
// and the ratio of the medians is the figure. Goal: ours / theirs <= 0.25.
// The same create-to-running with the engine not downloaded yet (a data root
// of its own each round, so the create fetches and unpacks the engine from
// the local distribution first) is timed in the same rounds and set against
// the same pg_createcluster figure.
//
// pg_createcluster needs root, and the manager must run PostgreSQL as an
// unprivileged user. So this runs as root and runs our side as that user
// (velmora-test unless named) through runuser, one child per round: the
// child is this program with --ours, which builds a manager over a data root
// kept across rounds (a first, untimed round installs the engine), times one
// create-to-running, prints it with its two parts, and deletes the instance.
//
// Usage (as root): create_bench [rounds] [user]
// Our side alone: create_bench --ours ROOT [fresh]

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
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

namespace vm = velmora::manager;
using namespace std::chrono_literals;
using velmora::bench::Clock;
using velmora::bench::Die;
using velmora::bench::Median;
using velmora::bench::Ms;

namespace {

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

velmora::engines::ToolRun Run(const std::string& path, std::vector<std::string> args) {
  velmora::engines::SpawnOptions o;
  o.path = path;
  o.args = std::move(args);
  return velmora::engines::CombinedOutput(std::move(o));
}

// Our side, one round, as the unprivileged user: prints
// "ours TOTAL SETUP START" in milliseconds.
int Ours(const std::string& root, bool fresh) {
  velmora::testing::ScopedEnv data("VELMORA_DATA_DIR", root);
  auto dist = velmora::testing::EngineDist::Start();
  if (!dist) Die(dist.error().Text());
  velmora::testing::ScopedEnv url("VELMORA_MANIFEST_URL", (*dist)->ManifestUrl());
  auto made = vm::New(vm::Options{});
  if (!made) Die(made.error().Text());
  vm::Manager& m = **made;
  m.WaitForBackgroundTasks();
  auto versions = m.AvailableVersions("postgresql");
  if (!versions || versions->empty()) Die("no PostgreSQL version listed");
  const std::string version = versions->front();
  if (!fresh && !std::filesystem::exists(velmora::paths::EnginePath("postgresql", version))) {
    if (auto s = m.DownloadEngine("postgresql", version); !s) Die(s.error().Text());
  }

  auto t0 = Clock::now();
  auto inst = m.CreateInstance({"", "postgresql", version, 0});
  if (!inst) Die("create: " + inst.error().Text());
  while (true) {
    auto now = m.GetInstance(inst->id);
    if (!now || now->status == "error") Die("set-up failed");
    if (now->status == "stopped") break;
    std::this_thread::sleep_for(1ms);
  }
  auto t1 = Clock::now();
  if (auto s = m.StartInstance(inst->id); !s) Die("start: " + s.error().Text());
  auto t2 = Clock::now();
  std::printf("ours %.1f %.1f %.1f\n", Ms(t2 - t0), Ms(t1 - t0), Ms(t2 - t1));
  std::fflush(stdout);

  if (auto s = m.StopInstance(inst->id); !s) Die("stop: " + s.error().Text());
  if (auto s = m.DeleteInstance(inst->id); !s) Die("delete: " + s.error().Text());
  m.WaitForBackgroundTasks();
  return 0;
}

struct OursRound {
  double total, setup, start;
};

OursRound RunOurs(const std::string& self, const std::string& user, const std::string& root,
                  bool fresh = false) {
  std::vector<std::string> args = {"-u", user, "--", self, "--ours", root};
  if (fresh) args.push_back("fresh");
  auto run = Run("runuser", std::move(args));
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    OursRound r{};
    if (std::sscanf(line.c_str(), "ours %lf %lf %lf", &r.total, &r.setup, &r.start) == 3) return r;
  }
  Die("our side failed:\n" + run.output);
}

double RunTheirs(int round) {
  const std::string name =
      "velmora_bench_" + std::to_string(::getpid()) + "_" + std::to_string(round);
  const std::string port = std::to_string(velmora::testing::FreePort());
  auto t0 = Clock::now();
  auto made = Run("pg_createcluster", {"15", name, "-p", port, "--start"});
  if (!made.Ok()) Die("pg_createcluster: " + made.output);
  while (!Run(std::string(kPgBin) + "/pg_isready", {"-q", "-p", port}).Ok()) {
    if (Clock::now() - t0 > 60s) Die("the new cluster never answered");
    std::this_thread::sleep_for(1ms);
  }
  double ms = Ms(Clock::now() - t0);
  auto dropped = Run("pg_dropcluster", {"--stop", "15", name});
  if (!dropped.Ok()) Die("pg_dropcluster: " + dropped.output);
  return ms;
}

std::string Spread(const std::vector<double>& v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%7.1f /%7.1f /%7.1f ms", *std::min_element(v.begin(), v.end()),
                Median(v), *std::max_element(v.begin(), v.end()));
  return buf;
}

int Bench(int rounds, const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) Die("no user " + user);
  char tmpl[] = "/var/tmp/velmora-create-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const std::string root = tmpl;
  struct RemoveRoot {
    std::string dir;
    ~RemoveRoot() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_root{root};
  if (::chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0) Die("chown " + root);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // Untimed: the engine's download and install, and a first cluster each.
  (void)RunOurs(self, user, root);
  (void)RunTheirs(0);

  std::vector<double> ours, setups, starts, theirs, fresh, fresh_setups, fresh_starts;
  auto our_round = [&] {
    OursRound r = RunOurs(self, user, root);
    ours.push_back(r.total);
    setups.push_back(r.setup);
    starts.push_back(r.start);
  };
  auto fresh_round = [&](int i) {
    // A data root of its own: nothing downloaded, nothing cached.
    const std::string own = root + "/fresh-" + std::to_string(i);
    std::filesystem::create_directory(own);
    if (::chown(own.c_str(), pw->pw_uid, pw->pw_gid) != 0) Die("chown " + own);
    OursRound r = RunOurs(self, user, own, true);
    fresh.push_back(r.total);
    fresh_setups.push_back(r.setup);
    fresh_starts.push_back(r.start);
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
  };
  for (int i = 1; i <= rounds; ++i) {
    // Each side goes first, second and last in turn.
    switch (i % 3) {
      case 1:
        our_round();
        fresh_round(i);
        theirs.push_back(RunTheirs(i));
        break;
      case 2:
        theirs.push_back(RunTheirs(i));
        our_round();
        fresh_round(i);
        break;
      default:
        fresh_round(i);
        theirs.push_back(RunTheirs(i));
        our_round();
        break;
    }
  }
  double ratio = Median(ours) / Median(theirs);
  std::printf(
      "P4  PostgreSQL create-to-running, turns alternating (%d rounds; min / median / max)\n",
      rounds);
  std::printf("    pg_createcluster            %s\n", Spread(theirs).c_str());
  std::printf("    manager, engine installed   %s   (create + set-up %s, start %s)\n",
              Spread(ours).c_str(), Spread(setups).c_str(), Spread(starts).c_str());
  std::printf("        ratio %.2f   goal <= 0.25: %s\n", ratio, ratio <= 0.25 ? "met" : "MISSED");
  std::printf("    manager, engine not downloaded %s   (create + download + set-up %s, start %s)\n",
              Spread(fresh).c_str(), Spread(fresh_setups).c_str(), Spread(fresh_starts).c_str());
  std::printf("        ratio %.2f against pg_createcluster (whose engine came with the system)\n",
              Median(fresh) / Median(theirs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 2 && std::string(argv[1]) == "--ours") {
      return Ours(argv[2], argc > 3 && std::string(argv[3]) == "fresh");
    }
    if (::geteuid() != 0) {
      std::cerr << "create_bench: run as root (pg_createcluster needs it)\n";
      return 1;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    return Bench(rounds, argc > 2 ? argv[2] : "velmora-test");
  } catch (const std::exception& e) {
    std::cerr << "create_bench: " << e.what() << "\n";
    return 1;
  }
}
