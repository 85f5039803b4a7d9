// What the allocator setting made at start-up costs and gives, two settings
// side by side in the same run: a baseline (by default the fixed 1 MiB mmap
// threshold an earlier build set) against the program's own start-up setting.
//
//   list CPU     processor time of one ListInstances through the bridge with
//                1,000 stored PostgreSQL rows, as the window's shell runs it
//                (the call on a thread of its own, the answer freed on the
//                main thread), averaged over a batch of calls;
//   first list   launch (fork and exec of this program) to the first
//                ListInstances answered through the bridge, 1,000 stored
//                rows against an empty store;
//   idle memory  resident size after three rounds of five concurrent 16 MiB
//                bridge calls, against the figure before them, once the
//                process has been idle for a moment.
//
// Every figure comes from a fresh process; the sides alternate and take turns
// going first. Printed: min/median/max per side and the ratio of the medians
// against the baseline.
//
// Usage (as an unprivileged user):
//   alloc_bench [--rounds N] [--rows N] [--calls N] [--baseline SETTING]
//               [--candidate SETTING]
// A setting is "program" (what the program sets at start-up) or a list of
// mallopt values: "none", "mmap=1048576", "mmap=4194304,trim=33554432",
// "arena=2", "top=...". The default baseline is "mmap=1048576", the
// candidate "program".
//
// The calls go the window shell's way (see Calls); the windowless test shell
// reads a message through growing buffers on its server's threads and so
// holds a little more once idle (HeadlessShellMemory guards that figure).

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bound_methods.h"
#include "base/memory_trim.h"
#include "bridge/registry.h"
#include "bridge/wire.h"
#include "startup_rounds.h"
#include "support/big_messages.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace velmora;
using velmora::bench::Clock;
using velmora::bench::Die;
using velmora::bench::Ms;
using velmora::bench::Stats;
using velmora::bench::Summary;

namespace {

// --- the child: one setting, one task --------------------------------------

void ApplySetting(std::string_view setting) {
  if (setting == "program") {
    TuneAllocator();
    return;
  }
  if (setting == "none") return;
  while (!setting.empty()) {
    std::string_view item = setting.substr(0, setting.find(','));
    setting.remove_prefix(std::min(setting.size(), item.size() + 1));
    auto eq = item.find('=');
    if (eq == std::string_view::npos) Die("bad setting " + std::string(item));
    std::string key(item.substr(0, eq));
    int value = std::atoi(std::string(item.substr(eq + 1)).c_str());
    int param = key == "mmap"    ? M_MMAP_THRESHOLD
                : key == "trim"  ? M_TRIM_THRESHOLD
                : key == "top"   ? M_TOP_PAD
                : key == "arena" ? M_ARENA_MAX
                                 : 0;
    if (param == 0 || ::mallopt(param, value) != 1) Die("mallopt " + std::string(item));
  }
}

// The window shell's way with a call: the message copied on the main thread,
// the call run on a thread of its own, the answer handed back to the main
// thread and freed there once delivered.
class Calls {
 public:
  explicit Calls(const bridge::Registry& registry) : registry_(registry) {}

  // Runs the messages at once and waits until every answer is back; returns
  // the answers' total size.
  std::size_t Round(const std::vector<std::string>& messages) {
    for (const std::string& m : messages) {
      std::string text = m;  // the copy the shell makes of the page's text
      std::thread([this, text = std::move(text)] {
        std::string answer = bridge::HandleMessage(registry_, text);
        std::lock_guard lock(mu_);
        answers_.push_back(std::move(answer));
        cv_.notify_all();
      }).detach();
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !answers_.empty(); });
      std::string answer = std::move(answers_.front());
      answers_.pop_front();
      lock.unlock();
      if (!answer.starts_with("{\"id\":")) Die("odd answer " + answer.substr(0, 80));
      total += answer.size();
    }
    return total;
  }

 private:
  const bridge::Registry& registry_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> answers_;
};

struct Backend {
  std::shared_ptr<app::App> app;
  testing::FakeShell shell;
  bridge::Registry registry;
};

std::unique_ptr<Backend> Launch() {
  auto b = std::make_unique<Backend>();
  app::AppOptions o;
  o.exit = [](int) {};
  o.diag = [](std::string_view) {};
  b->app = app::App::NewApp(std::move(o));
  app::RegisterBoundMethods(b->registry, *b->app);
  b->app->startup(b->shell);
  return b;
}

void Settle(Backend& b) {
  auto m = b.app->getMgr();
  if (!m) Die("manager: " + m.error().Text());
  (*m)->WaitForRepair();
  (*m)->WaitForBackgroundTasks();
}

const std::string kList = R"({"id":1,"method":"ListInstances","args":[]})";

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  Die("no VmRSS");
}

int Child(std::string_view setting, std::string_view task, int calls) {
  ApplySetting(setting);
  if (task == "first-list") {
    auto b = Launch();
    Calls c(b->registry);
    c.Round({kList});
    std::puts("LISTED");
    std::fflush(stdout);
    Settle(*b);
    app::setGlobalApp(nullptr);
    ::_exit(0);
  }
  if (task == "list-cpu") {
    auto b = Launch();
    Settle(*b);
    Calls c(b->registry);
    std::size_t size = 0;
    for (int i = 0; i < 3; ++i) size = c.Round({kList});
    double t0 = CpuMs();
    for (int i = 0; i < calls; ++i) c.Round({kList});
    double per_call = (CpuMs() - t0) / calls;
    std::printf("%.4f %zu\n", per_call, size);
    std::fflush(stdout);
    app::setGlobalApp(nullptr);
    ::_exit(0);
  }
  if (task == "big-calls") {
    auto b = Launch();
    Settle(*b);
    Calls c(b->registry);
    const std::vector<std::string> small(5, R"({"id":1,"method":"GetAppVersion","args":[]})");
    c.Round(small);
    c.Round(small);
    long before = ResidentKiB();
    // The memory test's messages, answered and refused at each step of the
    // reading.
    std::vector<std::string> big = testing::BigBridgeMessages();
    for (int i = 0; i < 3; ++i) c.Round(big);
    // The messages themselves stand for the page's side: not the backend's.
    std::vector<std::string>().swap(big);
    long peak = ResidentKiB();
    // Idle for a moment, with a small call now and then as the page makes.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.Round(small);
    }
    long after = ResidentKiB();
    std::printf("%ld %ld %ld\n", before, peak, after);
    std::fflush(stdout);
    app::setGlobalApp(nullptr);
    ::_exit(0);
  }
  Die("unknown task " + std::string(task));
}

// --- the parent -------------------------------------------------------------

struct Run {
  double wall_ms;    // fork to the first line
  std::string line;  // the child's first line
};

Run Spawn(const std::string& self, const std::string& setting, const std::string& task,
          const std::string& root, int calls) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("VELMORA_DATA_DIR", root.c_str(), 1);
    std::string n = std::to_string(calls);
    execl(self.c_str(), self.c_str(), "--child", setting.c_str(), task.c_str(), n.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char ch;
  std::optional<double> wall;
  while (read(fds[0], &ch, 1) == 1) {
    if (ch == '\n' && !wall) wall = Ms(Clock::now() - t0);
    if (!wall) line += ch;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!wall || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(fmt::format("child {} {} failed (status {})", setting, task, status));
  }
  return {*wall, line};
}

void Row(const char* label, const std::vector<double>& v, double base_median) {
  Stats s = Summary(v);
  std::printf("  %-34s %9.2f %9.2f %9.2f   x%.2f\n", label, s.min, s.median, s.max,
              s.median / base_median);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--child") {
    try {
      return Child(argv[2], argv[3], std::atoi(argv[4]));
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "alloc_bench child: %s\n", ex.what());
      return 2;
    }
  }
  int rounds = 7, rows = 1000, calls = 100;
  std::string baseline = "mmap=1048576", candidate = "program";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (a == "--rows") {
      rows = std::atoi(argv[i + 1]);
    } else if (a == "--calls") {
      calls = std::atoi(argv[i + 1]);
    } else if (a == "--baseline") {
      baseline = argv[i + 1];
    } else if (a == "--candidate") {
      candidate = argv[i + 1];
    } else {
      std::fprintf(stderr, "alloc_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  try {
    const std::string self = "/proc/self/exe";
    char exe[4096];
    ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
    if (n <= 0) Die("readlink");
    exe[n] = '\0';
    velmora::testing::TempDir tmp;
    velmora::testing::ScopedEnv manifest("VELMORA_MANIFEST_URL",
                                         "http://127.0.0.1:9/manifest.json");
    const std::string empty = tmp.Sub("empty"), full = tmp.Sub("full"), idle = tmp.Sub("idle");
    bench::SeedDataRoot(empty, 0);
    bench::SeedDataRoot(full, rows);
    bench::SeedDataRoot(idle, 0);
    const std::string sides[2] = {baseline, candidate};
    // Warm-up of every kind of run: caches, first-use costs.
    for (const auto& s : sides) {
      (void)Spawn(exe, s, "first-list", full, 0);
      (void)Spawn(exe, s, "first-list", empty, 0);
    }

    std::vector<double> cpu[2], list_full[2], list_empty[2], rss_after[2], rss_before[2],
        rss_peak[2];
    std::size_t reply_size = 0;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        int side = (r % 2 == 0) ? k : 1 - k;
        const std::string& s = sides[side];
        double per_call = 0;
        std::sscanf(Spawn(exe, s, "list-cpu", full, calls).line.c_str(), "%lf %zu", &per_call,
                    &reply_size);
        cpu[side].push_back(per_call);
        bool full_first = (r / 2) % 2 == 0;
        for (int f = 0; f < 2; ++f) {
          bool is_full = (f == 0) == full_first;
          double ms = Spawn(exe, s, "first-list", is_full ? full : empty, 0).wall_ms;
          (is_full ? list_full : list_empty)[side].push_back(ms);
        }
        long before = 0, peak = 0, after = 0;
        std::sscanf(Spawn(exe, s, "big-calls", idle, 0).line.c_str(), "%ld %ld %ld", &before, &peak,
                    &after);
        rss_before[side].push_back(before / 1024.0);
        rss_peak[side].push_back(peak / 1024.0);
        rss_after[side].push_back(after / 1024.0);
      }
    }

    std::printf(
        "%d rounds; baseline \"%s\", candidate \"%s\"; min/median/max, "
        "ratio of medians against the baseline\n",
        rounds, baseline.c_str(), candidate.c_str());
    std::printf("ListInstances, %d rows (answer %zu bytes): CPU ms per call (%d calls a run)\n",
                rows, reply_size, calls);
    double cb = Summary(cpu[0]).median;
    Row("baseline", cpu[0], cb);
    Row("candidate", cpu[1], cb);
    std::printf("launch to the first list answered, ms\n");
    double eb = Summary(list_empty[0]).median;
    Row("baseline, empty store", list_empty[0], eb);
    Row("candidate, empty store", list_empty[1], eb);
    Row(fmt::format("baseline, {} rows", rows).c_str(), list_full[0], eb);
    Row(fmt::format("candidate, {} rows", rows).c_str(), list_full[1], eb);
    for (int side = 0; side < 2; ++side) {
      double fm = Summary(list_full[side]).median, em = Summary(list_empty[side]).median;
      std::printf("  %s: %d rows / empty store x%.2f, %+.1f ms (goal <= 1.20 or <= +25 ms)\n",
                  side == 0 ? "baseline " : "candidate", rows, fm / em, fm - em);
    }
    std::printf("resident MiB: before the big calls, at their end, idle after them\n");
    double rb = Summary(rss_after[0]).median;
    Row("baseline, before", rss_before[0], rb);
    Row("candidate, before", rss_before[1], rb);
    Row("baseline, at the end", rss_peak[0], rb);
    Row("candidate, at the end", rss_peak[1], rb);
    Row("baseline, idle after", rss_after[0], rb);
    Row("candidate, idle after", rss_after[1], rb);
    for (int side = 0; side < 2; ++side) {
      double grew = Summary(rss_after[side]).median - Summary(rss_before[side]).median;
      std::printf("  %s: idle after - before %+.1f MiB (goal <= %.1f MiB, 100 MB)\n",
                  side == 0 ? "baseline " : "candidate", grew, 100e6 / (1 << 20));
    }
    return 0;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "alloc_bench: %s\n", ex.what());
    return 2;
  }
}
