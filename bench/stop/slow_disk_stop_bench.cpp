// Stops whose shutdown ends in long writes to a slow disk.
//
// PostgreSQL: an unlogged table of ROWS rows written just before the stop
// (unlogged pages reach the disk only at the shutdown checkpoint), the
// server's whole process tree (the postmaster and every process descended
// from it) then put in a cgroup v1 blkio group that lets it write PG_BPS
// bytes a second, so the checkpoint's fsyncs take long. Stopped through
// Manager::StopInstance (ours) and, in the same rounds, with
// `pg_ctl stop -m fast` until every process of the tree has exited (the
// baseline: the engine's own fast shutdown, which nothing cuts short). Rows
// kept are counted after the next start: a server ended before its
// checkpoint finished brings its unlogged table back empty.
//
// Redis: KEYS keys of VALUE_BYTES, the server put in a group that lets it
// write REDIS_BPS bytes a second, so its shutdown save ends in a long fsync.
// Stopped through Manager::StopInstance against `redis-cli shutdown save`;
// keys kept are counted after the next start (the dump of an earlier round
// is removed before each stop, so only this stop's save can keep them).
//
// Each side's time is from the call until the call returned (ours) or the
// whole tree had gone (by hand); ours also prints when its tree had gone,
// and what the stop said. The next start is tried at once after the stop,
// as a user's would, and what it said is printed when it failed. The sides take turns going first; printed are
// min / median / max per side, the keys or rows kept, and the ratio of the
// medians against the baseline, with the machine's load at start and end.
//
// Usage (as an unprivileged user: PostgreSQL refuses root; see
// run_slow_disk.sh, which prepares the cgroup and runs this as such a user):
//   slow_disk_stop_bench [--rounds N] [--only postgresql|redis] [--pg-rows N]
//                        [--pg-bps N] [--redis-keys N] [--redis-value-bytes N]
//                        [--redis-bps N]
// Redis values are VALUE_BYTES characters that do not compress (48 by
// default: a snapshot of some 10 MB, whose save then lasts most of a
// minute); 0 gives the test filler's short, compressible values.
// Needs VELMORA_SLOW_DISK_CGROUP (a cgroup v1 blkio folder this user owns,
// with its cgroup.procs) and VELMORA_SLOW_DISK_DEVICE (MAJ:MIN of the disk
// under the temporary folder).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engines/command.h"
#include "engines/process.h"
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
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::Status;
using velmora::domain::Instance;
using namespace velmora::bench;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  if (!out) Die("write " + path + ": " + text);
}

// `pid` and every process descended from it, whatever groups or sessions
// they made: the children of each of its threads, followed down.
std::vector<pid_t> Tree(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  std::set<pid_t> seen;
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    if (!seen.insert(p).second) continue;
    std::error_code ec;
    fs::directory_iterator tasks("/proc/" + std::to_string(p) + "/task", ec);
    if (ec) continue;
    out.push_back(p);
    for (const auto& t : tasks) {
      std::istringstream kids(ReadFile(t.path().string() + "/children"));
      for (pid_t k; kids >> k;) todo.push_back(k);
    }
  }
  return out;
}

// A blkio group of our own under the prepared one, whose processes may
// write `bps` bytes a second to the device; its processes are moved back to
// the prepared group and the folder removed at the end.
class SlowDisk {
 public:
  SlowDisk(std::string parent, std::string device, long bps)
      : parent_(std::move(parent)),
        dir_(parent_ + "/stop-bench-" + std::to_string(::getpid())),
        device_(std::move(device)) {
    if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + dir_);
    WriteFile(dir_ + "/blkio.throttle.write_bps_device", fmt::format("{} {}", device_, bps));
  }
  ~SlowDisk() {
    Release();
    ::rmdir(dir_.c_str());
  }
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  // Puts the process tree of `pid` in the group; what they fork later is
  // born in it.
  int Hold(pid_t pid) {
    int n = 0;
    for (pid_t p : Tree(pid)) {
      std::ofstream out(dir_ + "/cgroup.procs");
      out << p;
      out.flush();
      if (out) ++n;
    }
    return n;
  }
  std::vector<pid_t> Members() const {
    std::istringstream in(ReadFile(dir_ + "/cgroup.procs"));
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  bool Empty() const { return Members().empty(); }
  // Waits until every process held has exited; false after `limit`.
  bool WaitEmpty(std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (!Empty()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void Release() {
    for (pid_t p : Members()) {
      std::ofstream out(parent_ + "/cgroup.procs");
      out << p;
    }
  }

 private:
  std::string parent_;
  std::string dir_;
  std::string device_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Outcome {
  double secs = 0;       // the call (ours) or until the tree had gone (by hand)
  double gone = 0;       // until the whole tree had gone
  long long kept = -1;   // rows or keys after the next start
  std::string said;      // what the stop said ("ok" or its error)
  std::string restart;   // what the next start said when it failed
};

// Times, on a thread of its own, until every process held in `disk` has
// exited, from `began`.
class GoneTimer {
 public:
  GoneTimer(const SlowDisk& disk, Clock::time_point began)
      : thread_([this, &disk, began] {
          if (disk.WaitEmpty(600s)) secs_ = Secs(Clock::now() - began);
        }) {}
  double Wait() {
    if (thread_.joinable()) thread_.join();
    if (secs_ < 0) Die("server processes still there 10 min after the stop");
    return secs_;
  }
  ~GoneTimer() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  double secs_ = -1;
  std::thread thread_;
};

// One engine's instance, driven through the manager.
class Side {
 public:
  Side(vm::Manager& m, const std::string& engine) : m_(m) {
    auto made = m_.CreateInstance({"slow-" + engine, engine, "latest", vt::FreePort()});
    if (!made) Die("create " + engine + ": " + made.error().Text());
    id_ = made->id;
    for (int i = 0; i < 2400 && Row().status == "downloading"; ++i) std::this_thread::sleep_for(100ms);
    if (Row().status != "stopped") Die("set-up of " + engine + " ended " + Row().status);
  }

  Instance Row() {
    auto got = m_.GetInstance(id_);
    if (!got) Die("row: " + got.error().Text());
    return *got;
  }

  void Start() {
    if (Status s = m_.StartInstance(id_); !s) Die("start: " + s.error().Text());
  }

  // What a start says ("" when it succeeded).
  std::string TryStart() {
    Status s = m_.StartInstance(id_);
    return s ? "" : s.error().Text();
  }

  // After a start that failed (`said`), as a user would at once after the
  // stop: started again once the old tree has gone.
  void StartAgainAfter(const SlowDisk& disk, const std::string& said) {
    if (said.empty()) return;
    (void)disk.WaitEmpty(600s);
    // A start that said the server was still loading (or saving on its way
    // out) goes on by itself: its row settles.
    auto settled = [&] {
      const std::string st = Row().status;
      return st == "stopped" || st == "error" || st == "running";
    };
    std::string last = said;
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (int i = 0; i < 1200 && !settled(); ++i) std::this_thread::sleep_for(100ms);
      if (Row().status == "running") return;
      Status again = m_.StartInstance(id_);
      if (again) return;
      last = again.error().Text();
    }
    Die("start again: " + last);
  }

  Status Stop() { return m_.StopInstance(id_); }

  // Ours: the stop through the manager, timed, with the server's tree held
  // in `disk`; the next start comes at once, as a user's would, while the
  // old processes may still be there.
  Outcome StopAndStartAgain(const SlowDisk& disk) {
    Outcome r;
    const auto began = Clock::now();
    Status s = Stop();
    r.secs = Secs(Clock::now() - began);
    r.said = s ? "ok" : s.error().Text();
    GoneTimer gone(disk, began);
    r.restart = TryStart();
    r.gone = gone.Wait();
    return r;
  }

  // Waits for the row to follow a server that ended by itself.
  void AwaitStoppedRow() {
    for (int i = 0; i < 600 && Row().status != "stopped"; ++i) std::this_thread::sleep_for(100ms);
  }

  velmora::engines::ToolRun Tool(const Instance& inst, const std::string& tool,
                                 std::vector<std::string> args) {
    std::string bin =
        velmora::paths::Join({velmora::paths::EnginePath(inst.engine, inst.version), "bin"});
    return velmora::engines::CombinedOutput(
        velmora::engines::Command(bin, velmora::paths::Join({bin, tool}), std::move(args)));
  }

 private:
  vm::Manager& m_;
  std::string id_;
};

// One engine's stops on the slow disk, ours and by hand: a server loaded
// with data and held on the disk before each stop, and what it kept counted
// after the next start.
class Bench {
 public:
  Bench(vm::Manager& m, const std::string& engine, const std::string& cgroup,
        const std::string& device, long bps, std::string tree, std::string by_hand)
      : side_(m, engine),
        cgroup_(cgroup),
        device_(device),
        bps_(bps),
        tree_(std::move(tree)),
        by_hand_(std::move(by_hand)) {}
  virtual ~Bench() = default;

  Outcome Ours() {
    SlowDisk disk(cgroup_, device_, bps_);
    Loaded(disk);
    Outcome r = side_.StopAndStartAgain(disk);
    Kept(disk, r);
    return r;
  }

  // The baseline: the engine's own stop (`by_hand_`), timed until the whole
  // tree has gone.
  Outcome ByHand() {
    SlowDisk disk(cgroup_, device_, bps_);
    Instance inst = Loaded(disk);
    Outcome r;
    const auto began = Clock::now();
    r.said = StopByHand(inst);
    if (!disk.WaitEmpty(600s)) Die(tree_ + " still there 10 min after " + by_hand_);
    r.secs = r.gone = Secs(Clock::now() - began);
    side_.AwaitStoppedRow();
    r.restart = side_.TryStart();
    Kept(disk, r);
    return r;
  }

 protected:
  // A running server with its data in place, its tree held in `disk`.
  virtual Instance Loaded(SlowDisk& disk) = 0;
  // Into `r`: what the server kept, once started again after the stop.
  virtual void Kept(SlowDisk& disk, Outcome& r) = 0;
  // Runs the engine's own stop; "ok" or what it said when it failed.
  virtual std::string StopByHand(const Instance& inst) = 0;

  Side side_;
  std::string cgroup_, device_;
  long bps_;
  std::string tree_;     // the server's processes, as an error names them
  std::string by_hand_;  // the engine's own stop
};

class PgBench : public Bench {
 public:
  PgBench(vm::Manager& m, const std::string& cgroup, const std::string& device, long rows,
          long bps)
      : Bench(m, "postgresql", cgroup, device, bps, "postgresql tree", "pg_ctl stop"),
        rows_(rows) {}

 private:
  std::string StopByHand(const Instance& inst) override {
    auto run = side_.Tool(inst, "pg_ctl", {"stop", "-D", inst.data_dir, "-m", "fast", "-t", "600"});
    return run.Ok() ? "ok" : run.output;
  }

  std::string Sql(const Instance& inst, const std::string& sql) {
    auto run = side_.Tool(inst, "psql",
                          {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                           std::to_string(inst.port), "-U", "postgres", "-d", "postgres", "-c",
                           sql});
    if (!run.Ok()) Die("psql: " + sql + ": " + run.output);
    return run.output;
  }

  // A running server whose unlogged table holds every row, not yet on disk,
  // with its tree on the slow disk.
  Instance Loaded(SlowDisk& disk) override {
    side_.Start();
    Instance inst = side_.Row();
    Sql(inst, "DROP TABLE IF EXISTS bench_rows");
    Sql(inst, "CHECKPOINT");
    Sql(inst, fmt::format("CREATE UNLOGGED TABLE bench_rows AS SELECT g AS i FROM "
                          "generate_series(1, {}) g",
                          rows_));
    if (disk.Hold(static_cast<pid_t>(inst.pid)) < 2) Die("postgresql tree not held");
    return inst;
  }

  void Kept(SlowDisk& disk, Outcome& r) override {
    side_.StartAgainAfter(disk, r.restart);
    Instance inst = side_.Row();
    r.kept = std::atoll(Sql(inst, "SELECT count(*) FROM bench_rows").c_str());
    if (Status s = side_.Stop(); !s) Die("stop after count: " + s.error().Text());
  }

  long rows_;
};

class RedisBench : public Bench {
 public:
  RedisBench(vm::Manager& m, const std::string& cgroup, const std::string& device, long keys,
             int value_bytes, long bps)
      : Bench(m, "redis", cgroup, device, bps, "redis", "redis-cli shutdown save"),
        keys_(keys),
        value_bytes_(value_bytes) {}

 private:
  std::string StopByHand(const Instance& inst) override {
    auto run = side_.Tool(inst, "redis-cli", {"-p", std::to_string(inst.port), "shutdown", "save"});
    // redis-cli reports the connection the server closed as it exited.
    return run.output.find("ERR") == std::string::npos ? "ok" : run.output;
  }

  Instance Loaded(SlowDisk& disk) override {
    side_.Start();
    Instance inst = side_.Row();
    if (vt::FillRedis(inst.port, keys_, value_bytes_) != static_cast<std::size_t>(keys_)) {
      Die("fill redis");
    }
    // Only this stop's save may keep the keys.
    std::error_code ec;
    fs::remove(inst.data_dir + "/dump.rdb", ec);
    if (disk.Hold(static_cast<pid_t>(inst.pid)) < 1) Die("redis not held");
    return inst;
  }

  void Kept(SlowDisk& disk, Outcome& r) override {
    side_.StartAgainAfter(disk, r.restart);
    Instance inst = side_.Row();
    auto run = side_.Tool(inst, "redis-cli", {"-p", std::to_string(inst.port), "dbsize"});
    r.kept = std::atoll(run.output.c_str());
    // Emptied, so the stop that follows saves nothing worth a wait.
    (void)side_.Tool(inst, "redis-cli", {"-p", std::to_string(inst.port), "flushall"});
    if (Status s = side_.Stop(); !s) Die("stop after count: " + s.error().Text());
  }

  long keys_;
  int value_bytes_;
};

std::string Short(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (s.size() > 160) s = s.substr(0, 157) + "...";
  return s;
}

void Run(Bench& bench, int rounds, const std::string& what, const std::string& unit, long total,
         const std::string& baseline) {
  const auto began = Clock::now();
  std::vector<double> ours, ours_gone, hand;
  std::vector<long long> ours_kept, hand_kept;
  std::vector<std::string> said, restart;
  for (int r = 0; r < rounds; ++r) {
    Outcome o, h;
    for (int side = 0; side < 2; ++side) {
      if ((side + r) % 2 == 0) {
        o = bench.Ours();
      } else {
        h = bench.ByHand();
      }
    }
    ours.push_back(o.secs);
    ours_gone.push_back(o.gone);
    hand.push_back(h.secs);
    ours_kept.push_back(o.kept);
    hand_kept.push_back(h.kept);
    std::cout << fmt::format(
                     "  round {}: ours {:.1f} s (tree gone {:.1f} s), {} {} kept, said: {}{}\n"
                     "           by hand {:.1f} s, {} {} kept, said: {}{}\n",
                     r + 1, o.secs, o.gone, o.kept, unit, Short(o.said),
                     o.restart.empty() ? "" : "; next start first failed: " + Short(o.restart),
                     h.secs, h.kept, unit, Short(h.said),
                     h.restart.empty() ? "" : "; next start first failed: " + Short(h.restart))
              << std::flush;
  }
  const Spread o = Of(ours), g = Of(ours_gone), h = Of(hand);
  std::cout << fmt::format("{}, {} rounds\n", what, rounds)
            << fmt::format("  ours (Manager::StopInstance) min {:.1f} / median {:.1f} / max {:.1f} s"
                           " (tree gone: median {:.1f} s); {} kept min {} of {}\n",
                           o.min, o.median, o.max, g.median, unit,
                           *std::min_element(ours_kept.begin(), ours_kept.end()), total)
            << fmt::format("  {} (baseline) min {:.1f} / median {:.1f} / max {:.1f} s; {} kept "
                           "min {} of {}\n",
                           baseline, h.min, h.median, h.max, unit,
                           *std::min_element(hand_kept.begin(), hand_kept.end()), total)
            << fmt::format("  ratio ours / baseline (medians): {:.2f}   (this part took {:.0f} s, "
                           "load now {})\n\n",
                           o.median / h.median, Secs(Clock::now() - began), Load())
            << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string only;
  long pg_rows = 400000, pg_bps = 512 * 1024, redis_keys = 150000, redis_bps = 192 * 1024;
  int redis_value_bytes = 48;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--rounds") rounds = std::atoi(v);
    else if (a == "--only") only = v;
    else if (a == "--pg-rows") pg_rows = std::atol(v);
    else if (a == "--pg-bps") pg_bps = std::atol(v);
    else if (a == "--redis-keys") redis_keys = std::atol(v);
    else if (a == "--redis-value-bytes") redis_value_bytes = std::atoi(v);
    else if (a == "--redis-bps") redis_bps = std::atol(v);
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  const std::string cgroup = Env("VELMORA_SLOW_DISK_CGROUP");
  const std::string device = Env("VELMORA_SLOW_DISK_DEVICE");
  if (cgroup.empty() || device.empty()) {
    std::cerr << "slow_disk_stop_bench: needs VELMORA_SLOW_DISK_CGROUP and "
                 "VELMORA_SLOW_DISK_DEVICE (see bench/stop/run_slow_disk.sh)\n";
    return 2;
  }
  if (::geteuid() == 0) {
    std::cerr << "slow_disk_stop_bench: run as an unprivileged user (PostgreSQL refuses root)\n";
    return 2;
  }
  std::cout << "load at start: " << Load() << "\n" << std::flush;
  try {
    auto dist = vt::EngineDist::Start();
    if (!dist) Die("engine distribution: " + dist.error().Text());
    vt::TempDir tmp;
    vt::ScopedEnv root("VELMORA_DATA_DIR", tmp.Sub("root"));
    vt::ScopedEnv manifest("VELMORA_MANIFEST_URL", (*dist)->ManifestUrl());
    auto m = vm::New(vm::Options{});
    if (!m) Die("manager: " + m.error().Text());
    (*m)->WaitForBackgroundTasks();
    struct StopAllOnExit {
      vm::Manager& m;
      ~StopAllOnExit() { (void)m.StopAll(); }
    } cleanup{**m};

    if (only.empty() || only == "postgresql") {
      PgBench pg(**m, cgroup, device, pg_rows, pg_bps);
      Run(pg, rounds,
          fmt::format("PostgreSQL stop, unlogged table of {} rows, tree on a disk writing {} KB/s",
                      pg_rows, pg_bps / 1024),
          "rows", pg_rows, "pg_ctl stop -m fast");
    }
    if (only.empty() || only == "redis") {
      RedisBench redis(**m, cgroup, device, redis_keys, redis_value_bytes, redis_bps);
      Run(redis, rounds,
          fmt::format("Redis stop, {} keys of {} bytes, server on a disk writing {} KB/s",
                      redis_keys, redis_value_bytes, redis_bps / 1024),
          "keys", redis_keys, "redis-cli shutdown save");
    }
  } catch (const std::exception& e) {
    std::cerr << "slow_disk_stop_bench: " << e.what() << "\n";
    std::cout << "load at end: " << Load() << "\n";
    return 1;
  }
  std::cout << "load at end: " << Load() << "\n";
  return 0;
}
