// What the user sees of start-up, timed on the real window: the velmora
// executable started under Xvfb with a private D-Bus session, and the screen
// read through XShm until it shows what the settled window shows.
//
//   launch to the list shown: an empty store (the empty state) against 1,000
//     stored PostgreSQL instances (the first rows);
//   the filter: with "Running (0)" chosen (no instance runs), a click on "All
//     Instances" until the rows are painted, one stored instance against 1,000.
//
// A side is first run once to learn its settled screens (long waits, each
// screen still for seconds); a timed round then polls the screen until it
// matches the settled one. Sides alternate; the figures are min/median/max,
// the goals ratios of medians (<= 1.2 and <= 1.5). The backend's own
// start-up without a window (startup_bench's figure) is timed beside it.
//
// Usage (as an unprivileged user): window_bench VELMORA [rounds] [instances]
// It starts itself again under xvfb-run and dbus-run-session.

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "startup_rounds.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace velmora::bench;
using namespace std::chrono_literals;

constexpr const char* kScreen = "1280x800x24";
constexpr const char* kTitle = "Velmora";
// Where the filter buttons are in the window (its fixed 850 x 660 layout):
// the left part of "All Instances" and of "Running (N)" in the bar above the
// rows. A click that does not change the screen stops the benchmark.
constexpr int kAllX = 60, kRunningX = 160, kFilterY = 88;
// A pixel count below which two screens are the same: a fading scroll bar
// may differ, a row or a card never does.
constexpr long kSamePixels = 600;
constexpr int kShade = 40;
constexpr int kWindowWidth = 850, kWindowHeight = 660, kHeaderHeight = 60;
constexpr long kLoadedInk = 3000;
constexpr auto kPoll = 2ms;

// --- the screen -----------------------------------------------------------

using Frame = std::vector<uint32_t>;

// Whether two pixels differ by more than a shade: the web view's icons and
// their edges come out a few levels apart from one launch to the next.
bool Apart(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > kShade || d < -kShade) return true;
  }
  return false;
}

long Differing(const Frame& a, const Frame& b, long stop_after = -1) {
  long n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && Apart(a[i], b[i])) {
      if (++n == stop_after) break;
    }
  }
  return n;
}

// The X display and a shared-memory image of its root window.
class Screen {
 public:
  Screen() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) Die("cannot open the X display");
    if (!XShmQueryExtension(display_)) Die("the X server has no MIT-SHM");
    root_ = DefaultRootWindow(display_);
    XWindowAttributes attrs;
    XGetWindowAttributes(display_, root_, &attrs);
    width_ = attrs.width;
    height_ = attrs.height;
    image_ = XShmCreateImage(display_, attrs.visual, attrs.depth, ZPixmap, nullptr, &shm_, width_,
                             height_);
    if (!image_ || image_->bits_per_pixel != 32) Die("no 32-bit shared image of the screen");
    shm_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) Die("shmget failed");
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display_, &shm_);
    XSync(display_, False);
    // Gone with the last detach, whatever way this process ends.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~Screen() {
    XShmDetach(display_, &shm_);
    image_->data = nullptr;
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void Grab(Frame& out) {
    if (!XShmGetImage(display_, root_, image_, 0, 0, AllPlanes)) Die("XShmGetImage failed");
    out.resize(static_cast<size_t>(width_) * height_);
    for (int y = 0; y < height_; ++y) {
      std::memcpy(out.data() + static_cast<size_t>(y) * width_,
                  image_->data + static_cast<size_t>(y) * image_->bytes_per_line, width_ * 4);
    }
  }
  Frame Grab() {
    Frame f;
    Grab(f);
    return f;
  }

  void Save(const Frame& f, const std::string& path) const {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return;
    std::fprintf(out, "P6\n%d %d\n255\n", width_, height_);
    for (uint32_t px : f) {
      const unsigned char rgb[3] = {static_cast<unsigned char>(px >> 16),
                                    static_cast<unsigned char>(px >> 8),
                                    static_cast<unsigned char>(px)};
      std::fwrite(rgb, 1, 3, out);
    }
    std::fclose(out);
  }

  // The top-left corner of the mapped top-level window with the title.
  std::optional<std::pair<int, int>> WindowAt(const char* title) {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<std::pair<int, int>> found;
    if (!XQueryTree(display_, root_, &root_ret, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable)
        continue;
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (std::strcmp(name, title) == 0) found = std::pair{attrs.x, attrs.y};
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  void MovePointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  // A press and a release apart, as a hand makes them: the page takes a
  // press and release in the same instant for no click at times.
  void Click(int x, int y) {
    MovePointer(x, y);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }
  void PointerAway() { MovePointer(width_ - 1, height_ - 1); }
  int width() const { return width_; }

 private:
  Display* display_ = nullptr;
  Window root_ = 0;
  int width_ = 0, height_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
};

// --- the application ------------------------------------------------------

// The app in a process group of its own (its web processes join it), ended
// with that group.
class App {
 public:
  App(const std::string& exe, const std::vector<std::string>& env, const std::string& log) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) Die("open " + log);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      setsid();
      dup2(out, 1);
      dup2(out, 2);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out);
  }
  ~App() {
    for (int sig : {SIGTERM, SIGKILL}) {
      kill(-pid_, sig);
      auto deadline = Clock::now() + 5s;
      // The next launch must not find this one still holding its name on the bus.
      while (Clock::now() < deadline) {
        if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        if (reaped_ && kill(-pid_, 0) != 0 && errno == ESRCH) return;
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Clock::time_point started() const { return started_; }
  bool Exited() {
    if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
};

struct Side {
  std::string label;
  std::string root;  // data root
  // Settled screens: after launch, after "Running (0)", after "All Instances".
  Frame shown, running, all;
};

class Bench {
 public:
  Bench(std::string exe, std::string work) : exe_(std::move(exe)), work_(std::move(work)) {
    std::filesystem::create_directories(work_ + "/home");
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("VELMORA_")) continue;
      base_env_.emplace_back(v);
    }
    const std::string home = work_ + "/home";
    base_env_.push_back("HOME=" + home);
    base_env_.push_back("XDG_DATA_HOME=" + home + "/data");
    base_env_.push_back("XDG_CACHE_HOME=" + home + "/cache");
    base_env_.push_back("XDG_CONFIG_HOME=" + home + "/config");
    // Port 9 on loopback: the manifest fetch fails at once.
    base_env_.push_back("VELMORA_MANIFEST_URL=http://127.0.0.1:9/manifest.json");
    screen_.PointerAway();
  }

  std::unique_ptr<App> Launch(const Side& side) {
    auto env = base_env_;
    env.push_back("VELMORA_DATA_DIR=" + side.root);
    return std::make_unique<App>(exe_, env, work_ + "/app.log");
  }

  // Pixels of the window's main part (below the header) that stand out from
  // its background: "Loading instances…" alone has a few hundred, the filter
  // bar with its add button, the rows or the empty state's cards thousands.
  long Ink(const Frame& f) {
    auto at = screen_.WindowAt(kTitle);
    if (!at) return 0;
    const int w = screen_.width();
    auto px = [&](int x, int y) {
      return f[static_cast<size_t>(at->second + y) * w + at->first + x];
    };
    const uint32_t background = px(4, kWindowHeight - 4);
    long n = 0;
    for (int y = kHeaderHeight; y < kWindowHeight; ++y) {
      for (int x = 0; x < kWindowWidth; ++x) n += Apart(px(x, y), background);
    }
    return n;
  }

  // The screen once it has stood still for `still`, no sooner than
  // `at_least`, and with more in it than a loading text: on a loaded machine
  // the page can show "Loading instances…" unchanged for many seconds.
  Frame Settle(App& app, Clock::duration at_least, Clock::duration still) {
    auto begun = Clock::now();
    Frame last = screen_.Grab(), now;
    auto since = Clock::now();
    for (;;) {
      if (app.Exited()) Die("the app exited; see " + work_ + "/app.log");
      std::this_thread::sleep_for(50ms);
      screen_.Grab(now);
      if (Differing(now, last, 1) > 0) {
        std::swap(now, last);
        since = Clock::now();
      } else if (Clock::now() - since >= still && Clock::now() - begun >= at_least &&
                 Ink(last) >= kLoadedInk) {
        return last;
      }
      if (Clock::now() - begun > 240s) {
        const auto kept = std::filesystem::temp_directory_path() / "velmora-window-bench-last.ppm";
        screen_.Save(last, kept.string());
        Die(
            fmt::format("the screen never settled: still for {:.0f} ms, {} pixels of content "
                        "(see {})",
                        Ms(Clock::now() - since), Ink(last), kept.string()));
      }
    }
  }

  // The time from `from` until the screen matches `want`.
  double Until(App& app, const Frame& want, Clock::time_point from) {
    Frame now, closest;
    long least = -1;
    for (;;) {
      screen_.Grab(now);
      auto at = Clock::now();
      long differing = Differing(now, want);
      if (differing <= kSamePixels) return Ms(at - from);
      if (least < 0 || differing < least) least = differing, closest = now;
      if (app.Exited()) Die("the app exited; see " + work_ + "/app.log");
      if (at - from > 90s) {
        // Kept beside the temporary folder, which goes with this process.
        const auto kept = std::filesystem::temp_directory_path() / "velmora-window-bench-";
        screen_.Save(want, kept.string() + "wanted.ppm");
        screen_.Save(closest, kept.string() + "closest.ppm");
        Die(
            fmt::format("the screen never showed the settled window ({} pixels apart at best; "
                        "see {}wanted.ppm and {}closest.ppm)",
                        least, kept.string(), kept.string()));
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

  std::pair<int, int> Window() {
    auto at = screen_.WindowAt(kTitle);
    if (!at) Die("no window titled Velmora");
    return *at;
  }

  // Clicks in the window until the screen changes from `before`: on a loaded
  // machine the page now and then misses a click. Only for clicks that are
  // harmless twice.
  void Click(int x, int y, const Frame& before, const char* what) {
    Frame now;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [wx, wy] = Window();
      screen_.Click(wx + x, wy + y);
      screen_.PointerAway();
      auto deadline = Clock::now() + 20s;
      while (Clock::now() < deadline) {
        screen_.Grab(now);
        if (Differing(now, before, kSamePixels + 1) > kSamePixels) return;
        std::this_thread::sleep_for(kPoll);
      }
    }
    Die(fmt::format("a click on {} at ({}, {}) in the window changed nothing", what, x, y));
  }

  // Learns the side's settled screens; `filter` also the two filter screens.
  void Calibrate(Side& side, bool filter) {
    auto app = Launch(side);
    side.shown = Settle(*app, 30s, 3s);
    if (!filter) return;
    Click(kRunningX, kFilterY, side.shown, "\"Running (0)\"");
    side.running = Settle(*app, 2s, 2s);
    auto [wx, wy] = Window();
    screen_.Click(wx + kAllX, wy + kFilterY);
    screen_.PointerAway();
    side.all = Settle(*app, 20s, 3s);
    if (Differing(side.all, side.running, kSamePixels + 1) <= kSamePixels) {
      const auto kept = std::filesystem::temp_directory_path() / "velmora-window-bench-";
      screen_.Save(side.shown, kept.string() + "shown.ppm");
      screen_.Save(side.running, kept.string() + "running.ppm");
      Die(
          fmt::format("a click on \"All Instances\" changed nothing (see {}shown.ppm and "
                      "{}running.ppm)",
                      kept.string(), kept.string()));
    }
  }

  // Launch to the settled screen; with `filter`, then the click on "All
  // Instances" after "Running (0)" to its settled screen.
  std::pair<double, double> Time(const Side& side, bool filter) {
    auto app = Launch(side);
    double shown = Until(*app, side.shown, app->started());
    if (!filter) return {shown, 0};
    Click(kRunningX, kFilterY, side.shown, "\"Running (0)\"");
    (void)Until(*app, side.running, Clock::now());
    auto [wx, wy] = Window();
    // From the release, which makes the click: what follows is the app's.
    screen_.Click(wx + kAllX, wy + kFilterY);
    auto from = Clock::now();
    screen_.PointerAway();
    return {shown, Until(*app, side.all, from)};
  }

 private:
  std::string exe_, work_;
  std::vector<std::string> base_env_;
  Screen screen_;
};

void Reexec(int argc, char** argv) {
  std::vector<std::string> args{
      "xvfb-run",         "-a", "-s", fmt::format("-screen 0 {} -nolisten tcp", kScreen),
      "dbus-run-session", "--"};
  args.push_back(std::filesystem::canonical("/proc/self/exe").string());
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Nothing of the desktop this was started from may leak in.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("VELMORA_IN_XVFB", "1", 1);
  execvp(cargv[0], cargv.data());
  std::perror("xvfb-run");
  std::exit(2);
}

void PrintRow(const std::string& label, const std::vector<double>& v) {
  auto s = Summary(v);
  std::printf("  %-28s %8.1f %8.1f %8.1f\n", label.c_str(), s.min, s.median, s.max);
}

double Ratio(const std::vector<double>& a, const std::vector<double>& b) {
  return Summary(a).median / Summary(b).median;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_bench VELMORA [rounds] [instances]\n");
    return 2;
  }
  if (!std::getenv("VELMORA_IN_XVFB")) Reexec(argc, argv);
  const std::string exe = std::filesystem::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int count = argc > 3 ? std::atoi(argv[3]) : 1000;
  try {
    velmora::testing::TempDir tmp;
    velmora::testing::ScopedEnv manifest("VELMORA_MANIFEST_URL",
                                         "http://127.0.0.1:9/manifest.json");
    Side empty{"empty store", tmp.Sub("empty"), {}, {}, {}};
    Side full{fmt::format("{} stored PostgreSQL", count), tmp.Sub("full"), {}, {}, {}};
    Side one{"1 stored PostgreSQL", tmp.Sub("one"), {}, {}, {}};
    SeedDataRoot(empty.root, 0);
    SeedDataRoot(full.root, count);
    SeedDataRoot(one.root, 1);

    Bench bench(exe, tmp.Sub("work"));
    std::fprintf(stderr, "learning the settled screens...\n");
    bench.Calibrate(empty, false);
    bench.Calibrate(full, true);
    bench.Calibrate(one, true);

    std::vector<double> shown_empty, shown_full, filter_full, filter_one;
    std::vector<double> ready_empty, ready_full, list_empty, list_full;
    for (int i = 0; i < rounds; ++i) {
      // Each pair alternates which side goes first: empty/full, then full/one.
      std::vector<Side*> order{&empty, &full, &one};
      if (i % 2) std::swap(order[0], order[2]);
      for (Side* side : order) {
        auto [shown, filter] = bench.Time(*side, side != &empty);
        if (side == &empty) shown_empty.push_back(shown);
        if (side == &full) shown_full.push_back(shown), filter_full.push_back(filter);
        if (side == &one) filter_one.push_back(filter);
      }
      for (Side* side : {i % 2 ? &full : &empty, i % 2 ? &empty : &full}) {
        BackendRound r = TimeBackend(side->root);
        (side == &full ? ready_full : ready_empty).push_back(r.ready_ms);
        (side == &full ? list_full : list_empty).push_back(r.list_ms);
      }
      std::fprintf(stderr, "round %d: shown %.0f / %.0f ms, filter %.0f / %.0f ms\n", i + 1,
                   shown_empty.back(), shown_full.back(), filter_one.back(), filter_full.back());
    }

    double shown_ratio = Ratio(shown_full, shown_empty);
    double filter_ratio = Ratio(filter_full, filter_one);
    std::printf("%d rounds, sides alternating, ms (min / median / max)\n", rounds);
    std::printf("the window: launch to the list shown\n");
    PrintRow(empty.label, shown_empty);
    PrintRow(full.label, shown_full);
    std::printf("  ratio of medians %.2f (goal <= 1.20)\n", shown_ratio);
    std::printf("the window: \"All Instances\" after \"Running (0)\" to the rows painted\n");
    PrintRow(one.label, filter_one);
    PrintRow(full.label, filter_full);
    std::printf("  ratio of medians %.2f (goal <= 1.50)\n", filter_ratio);
    std::printf("the backend alone (no window): ready to serve / first list answered\n");
    PrintRow(empty.label + ", ready", ready_empty);
    PrintRow(full.label + ", ready", ready_full);
    PrintRow(empty.label + ", list", list_empty);
    PrintRow(full.label + ", list", list_full);
    std::printf("  ratio of medians, ready %.2f\n", Ratio(ready_full, ready_empty));
    return shown_ratio <= 1.2 && filter_ratio <= 1.5 ? 0 : 1;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "window_bench: %s\n", ex.what());
    return 2;
  }
}
