// The real application updates itself on this machine. The program as built
// (`velmora`) is packaged and unpacked into a temporary install folder; a
// second build of the same program that carries a higher version
// (`velmora_next`) is packaged and served, with its digest, through the
// release manifest's "app" entry for this platform. The driver runs the
// application object's bound update methods as the window does, with the
// installed program as the running executable, and quits through the
// application's own quit. The installer must then swap the folder and start
// the new program, which is seen announcing its version to the distribution
// server, and showing its window. A package name full of shell syntax must
// run nothing.
//
// Runs under Xvfb with a private D-Bus session (see local.cmake). This
// process is a child subreaper: the installer and the relaunched application
// end up as its children, so every one of them is killed and reaped at the
// end of each case, also when it fails.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "downloader/sha256.h"
#include "manifest/manifest.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using velmora::testing::ReadFile;
using velmora::testing::RunProgram;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::string_view kCurrentVersion = VELMORA_CURRENT_VERSION;
constexpr std::string_view kNextVersion = VELMORA_NEXT_VERSION;

void WriteExecutable(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

// The file's digest, or "" when it cannot be read.
std::string Sha256(const fs::path& p) {
  return velmora::downloader::FileSHA256Hex(p).value_or(std::string());
}

// Percent-encodes all but the unreserved characters of a URL.
std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A program's standard output (and its exit status).
std::pair<int, std::string> Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  std::string exe;
};

// Every process on the system that can be examined.
std::vector<ProcInfo> Processes() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    ProcInfo info;
    info.pid = static_cast<pid_t>(pid);
    std::string stat = ReadFile(fs::path("/proc") / e->d_name / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t pgrp = 0;
    rest >> state >> info.ppid >> pgrp >> info.sid;
    if (state == 'Z') continue;
    std::error_code ec;
    info.exe = fs::read_symlink(fs::path("/proc") / e->d_name / "exe", ec).string();
    out.push_back(info);
  }
  ::closedir(d);
  return out;
}

// This process's living descendants.
std::vector<ProcInfo> Descendants() {
  std::vector<ProcInfo> all = Processes();
  std::set<pid_t> mine = {::getpid()};
  std::vector<ProcInfo> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcInfo& p : all) {
      if (mine.contains(p.ppid) && !mine.contains(p.pid)) {
        mine.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

// Kills every descendant (as a subreaper, orphans of this test come back to
// it) and reaps them all.
void KillDescendants() {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    std::vector<ProcInfo> left = Descendants();
    for (const ProcInfo& p : left) ::kill(p.pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (left.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Packages {
  velmora::testing::TempDir dir;
  fs::path current;  // the program as built
  fs::path next;     // the program that reports kNextVersion
  std::string next_sha256;
  std::string next_exe_sha256;
};

Packages* g_packages = nullptr;

// One update: the file name the package URL ends with (as the manifest
// writes it, before percent-encoding) and the name it must be saved under.
struct Case {
  std::string label;
  std::string url_name;
  std::string saved_name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

std::string PrintCase(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

class AppUpdateTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    g_packages = new Packages;
    Packages& p = *g_packages;
    const std::string tool = std::string(VELMORA_SOURCE_DIR) + "/tools/package-app.sh";
    p.current = p.dir.path() / "current.tar.gz";
    p.next = p.dir.path() / "next.tar.gz";
    ASSERT_EQ(RunProgram({"bash", tool, VELMORA_APP_EXE, p.current.string()}), 0);
    ASSERT_EQ(RunProgram({"bash", tool, VELMORA_NEXT_EXE, p.next.string()}), 0);
    p.next_sha256 = Sha256(p.next);
    p.next_exe_sha256 = Sha256(VELMORA_NEXT_EXE);
    ASSERT_NE(p.next_exe_sha256, Sha256(VELMORA_APP_EXE));
  }
  static void TearDownTestSuite() {
    delete g_packages;
    g_packages = nullptr;
  }

  AppUpdateTest()
      : apps_(work_.path() / "apps"),
        folder_(apps_ / "Velmora"),
        installed_(folder_ / "velmora"),
        data_(work_.path() / "data") {
    for (const char* sub : {"apps", "bin", "home", "data"})
      fs::create_directories(work_.path() / sub);
    // The desktop opener is how a failed installation shows the package.
    WriteExecutable(
        work_.path() / "bin" / "xdg-open",
        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (work_.path() / "revealed.txt").string() + "'\n");
  }
  ~AppUpdateTest() override { KillDescendants(); }

  // The environment the driver runs in, and with it the installer and the
  // relaunched application.
  std::vector<std::string> Environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    const fs::path home = work_.path() / "home";
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["VELMORA_DATA_DIR"] = data_.string();
    env["VELMORA_MANIFEST_URL"] = server_.URL("/manifest.json");
    env["PATH"] = (work_.path() / "bin").string() + ":" + env["PATH"];
    env["NO_AT_BRIDGE"] = "1";
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  // Starts the driver in the work folder, its output in driver.out/.err.
  pid_t StartDriver() {
    std::vector<std::string> env_text = Environment();
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = VELMORA_UPDATE_DRIVER;
    std::string target = installed_.string();
    char* argv[] = {exe.data(), target.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, work_.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (work_.path() / "driver.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (work_.path() / "driver.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int err = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return err == 0 ? pid : -1;
  }

  // The driver's exit status, or -1 when it is still running at the limit.
  static int WaitDriver(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    pid_t got = 0;
    WaitFor([&] { return (got = ::waitpid(pid, &status, WNOHANG)) == pid; }, limit);
    if (got != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The driver's printed result of a bound method.
  Json Step(const std::string& method) const {
    std::istringstream lines(ReadFile(work_.path() / "driver.out"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(method + " ")) return Json::parse(line.substr(method.size() + 1));
    }
    return Json("missing");
  }

  std::string Diagnostics() const {
    return "\n--- driver output\n" + ReadFile(work_.path() / "driver.out") + "--- driver errors\n" +
           ReadFile(work_.path() / "driver.err") + "--- revealed\n" +
           ReadFile(work_.path() / "revealed.txt");
  }

  // The relaunched application: a process running the installed program.
  std::vector<ProcInfo> Relaunched() const {
    std::vector<ProcInfo> out;
    for (const ProcInfo& p : Processes()) {
      if (p.exe == installed_.string()) out.push_back(p);
    }
    return out;
  }

  // The user agents of the release manifest's requests.
  std::vector<std::string> ManifestAgents() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests("/manifest.json")) out.push_back(r.Header("User-Agent"));
    return out;
  }

  velmora::testing::TempDir work_;
  velmora::testing::HttpServer server_;
  fs::path apps_;
  fs::path folder_;
  fs::path installed_;
  fs::path data_;
};

TEST_P(AppUpdateTest, InstallsTheNewVersionAndRelaunchesIt) {
  ASSERT_NE(g_packages, nullptr);
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (see local.cmake)";
  const Case& c = GetParam();
  const auto started = Clock::now();

  // The installed application, as a user gets it: the current package unpacked.
  ASSERT_EQ(RunProgram({"tar", "-xzf", g_packages->current.string(), "-C", apps_.string()}), 0);
  ASSERT_TRUE(fs::exists(folder_ / ".velmora-app"));
  const std::string old_sha = Sha256(installed_);

  const std::string package_path = "/releases/" + c.url_name;
  const std::string package_url = server_.URL("/releases/" + Encode(c.url_name));
  const std::string platform = velmora::manifest::CurrentPlatform();
  Json manifest = {{"version", 1},
                   {"app",
                    {{"version", "v" + std::string(kNextVersion)},
                     {"name", ""},
                     {"url", "https://velmora.dev/releases/" + std::string(kNextVersion)},
                     {"notes", "Faster."},
                     {"published_at", "2026-11-01T00:00:00Z"},
                     {"platforms",
                      {{platform, {{"url", package_url}, {"sha256", g_packages->next_sha256}}},
                       {"plan9-mips", {{"url", "http://127.0.0.1:9/other.tar.gz"}}}}}}},
                   {"engines", Json::object()}};
  server_.Serve("/manifest.json", {.body = manifest.dump()});
  server_.Serve(package_path,
                {.body = ReadFile(g_packages->next), .content_type = "application/gzip"});

  const pid_t driver = StartDriver();
  ASSERT_GT(driver, 0);
  const int driver_status = WaitDriver(driver, std::chrono::seconds(60));
  const auto driver_done = Clock::now();
  ASSERT_EQ(driver_status, 0) << Diagnostics();

  // What the page would have seen.
  EXPECT_EQ(Step("GetAppVersion"), Json(kCurrentVersion));
  const Json release = Step("CheckForUpdates");
  EXPECT_EQ(release.value("has_update", false), true) << release;
  EXPECT_EQ(release.value("current_version", ""), kCurrentVersion);
  EXPECT_EQ(release.value("latest_version", ""), kNextVersion);
  EXPECT_EQ(release.value("release_url", ""), package_url);
  EXPECT_EQ(release.value("sha256", ""), g_packages->next_sha256);
  EXPECT_EQ(release.value("release_name", ""), "Velmora " + std::string(kNextVersion));
  const Json ready = Step("GetUpdateProgress");
  EXPECT_EQ(ready.value("phase", ""), "ready") << ready;
  EXPECT_EQ(ready.value("target_file", ""), (data_ / "updates" / c.saved_name).string());
  EXPECT_EQ(ready.value("version", ""), kNextVersion);
  EXPECT_EQ(ready.value("percent", 0.0), 100.0);
  EXPECT_EQ(Step("InstallUpdate"), Json(nullptr)) << Diagnostics();
  EXPECT_EQ(Sha256(data_ / "updates" / c.saved_name), g_packages->next_sha256);
  // The driver's own requests say who sent them.
  EXPECT_THAT(ManifestAgents(), ::testing::Contains("VelMora/" + std::string(kCurrentVersion)));

  // The new program replaces the old one and starts; at start-up it asks the
  // distribution server for the manifest, naming its own version.
  const std::string next_agent = "VelMora/" + std::string(kNextVersion);
  auto announced = [&] {
    for (const std::string& ua : ManifestAgents()) {
      if (ua == next_agent) return true;
    }
    return false;
  };
  const bool relaunched =
      WaitFor([&] { return announced() && !Relaunched().empty(); }, std::chrono::seconds(30));
  const auto relaunched_at = Clock::now();
  EXPECT_TRUE(relaunched) << "agents: " << ::testing::PrintToString(ManifestAgents())
                          << Diagnostics();

  // Nothing in the package name ran.
  for (const auto& e : fs::recursive_directory_iterator(work_.path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith("pwned")))
        << e.path();
  }
  for (const char* dir : {"/tmp", "/var/tmp"}) {
    EXPECT_FALSE(fs::exists(fs::path(dir) / "pwned1"));
    EXPECT_FALSE(fs::exists(fs::path(dir) / "pwned2"));
  }
  if (!relaunched) return;

  EXPECT_EQ(Sha256(installed_), g_packages->next_exe_sha256);
  EXPECT_NE(Sha256(installed_), old_sha);
  EXPECT_TRUE(fs::exists(folder_ / ".velmora-app"));
  std::vector<ProcInfo> app = Relaunched();
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].sid, app[0].pid) << "started in a session of its own";

  // Its window comes up, so it is the desktop application that started, and
  // it is still running.
  EXPECT_TRUE(WaitFor(
      [] {
        auto [status, out] = Capture("xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null");
        return status == 0 && !out.empty();
      },
      std::chrono::seconds(30)))
      << "no Velmora window";
  EXPECT_EQ(Relaunched().size(), 1u);

  // The swap left nothing behind, and nothing was shown instead.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& e : fs::directory_iterator(apps_)) {
          if (e.path().filename() != "Velmora") return false;
        }
        return true;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(work_.path() / "revealed.txt")) << Diagnostics();

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::printf(
      "timing: update through quit %lld ms, relaunch seen %lld ms later\n",
      static_cast<long long>(duration_cast<milliseconds>(driver_done - started).count()),
      static_cast<long long>(duration_cast<milliseconds>(relaunched_at - driver_done).count()));

  // The relaunched application and everything it started go; none is left.
  KillDescendants();
  EXPECT_TRUE(Descendants().empty());
  EXPECT_TRUE(Relaunched().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Packages, AppUpdateTest,
    ::testing::Values(
        Case{"PlainName",
             "Velmora-" + std::string(kNextVersion) + "-" + velmora::manifest::CurrentPlatform() +
                 ".tar.gz",
             "Velmora-" + std::string(kNextVersion) + "-" + velmora::manifest::CurrentPlatform() +
                 ".tar.gz"},
        Case{"HostileName",
             "velmora-" + std::string(kNextVersion) + "-\"$(touch pwned1)`touch pwned2`.tar.gz",
             "velmora-" + std::string(kNextVersion) + "-___touch_pwned1__touch_pwned2_.tar.gz"}),
    PrintCase);

}  // namespace
