/*
 * Builds the shared engine archives once per test process and runs one distribution server per
 * EngineDist. Start() takes the cached build result and makes a private root with the archives
 * linked in. It spawns the server with standard output redirected to a port file, polls that file
 * for the port, then gives each archive its URL and writes manifest.json. Requests() parses the
 * server's tab-separated request log, and the destructor stops the server's whole process group
 * and deletes the root.
 */
#include "support/enginedist.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

// environ is passed to posix_spawn, so the child inherits the test's environment as it is at spawn
// time.
extern char** environ;

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string BinaryDir() { return VELMORA_BINARY_DIR; }
std::string SourceDir() { return VELMORA_SOURCE_DIR; }

// Starts argv in a process group of its own, standard input from /dev/null,
// standard output to `out_file` when given, no other descriptor of ours, and
// every signal unblocked and at its default: a caller that blocks its quit
// signals (to wait for them on a thread) must not pass that on, or the
// server's tie to its parent would never fire. Returns the child's pid.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& out_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!out_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // Every descriptor from 3 up is closed in the child, so no descriptor of the test process beyond
  // the standard three reaches it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A process group of 0 makes the child lead a new group whose id is its own pid; the
  // destructor's kill(-pid_) relies on that.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path.
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(Error::FromErrno("spawn", argv[0], rc));
  return pid;
}

Status RunToEnd(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv, "");
  if (!pid) return Fail(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The message names argv[1], the script that bash runs.
    return Fail(Errorf("{} failed (status {})", argv[1], status));
  }
  return Ok();
}

struct DistIndex {
  std::string platform;
  std::vector<EngineArchive> archives;
};

// Builds the shared distribution once per process.
Result<DistIndex> EnsureBuilt() {
  static std::once_flag once;
  // A failed build is cached as well, so later Start calls in the process fail with the same error
  // without rerunning the build.
  static Result<DistIndex> result = Fail(Error("not built"));
  std::call_once(once, [] {
    std::string dir = EngineDist::DistDir();
    auto st = RunToEnd({"/bin/bash", SourceDir() + "/tools/enginedist/build.sh", dir});
    if (!st) {
      result = Fail(Wrap("build engine distribution: ", st.error()));
      return;
    }
    std::ifstream in(dir + "/index.json");
    // With exceptions disabled, invalid JSON yields a discarded value instead of throwing.
    nlohmann::json index = nlohmann::json::parse(in, nullptr, false);
    if (index.is_discarded()) {
      result = Fail(Errorf("read {}/index.json: not JSON", dir));
      return;
    }
    DistIndex out;
    out.platform = index.value("platform", "");
    for (const auto& a : index["archives"]) {
      EngineArchive e;
      e.engine = a["engine"];
      e.version = a["version"];
      e.format = a["format"];
      e.top = a["top"];
      // "binaries/..." becomes "/binaries/...", served from each root through its binaries link;
      // file is the same path under the shared build folder.
      e.url_path = "/" + a["path"].get<std::string>();
      e.file = dir + e.url_path;
      e.sha256 = a["sha256"];
      e.size = a["size"];
      out.archives.push_back(std::move(e));
    }
    result = std::move(out);
  });
  return result;
}

std::string TempParent() {
  // The first non-empty variable wins and its folder is created if missing (errors ignored);
  // otherwise /tmp is used.
  for (const char* var : {"VELMORA_TEST_TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      std::error_code ec;
      fs::create_directories(v, ec);
      return v;
    }
  }
  return "/tmp";
}

}  // namespace

std::string EngineDist::DistDir() { return BinaryDir() + "/enginedist"; }

Result<std::unique_ptr<EngineDist>> EngineDist::Start() {
  auto index = EnsureBuilt();
  if (!index) return Fail(index.error());

  std::unique_ptr<EngineDist> dist(new EngineDist());
  dist->platform_ = index->platform;
  std::string tmpl = TempParent() + "/enginedist-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the new folder's name.
  if (!mkdtemp(tmpl.data())) return Fail(Error::FromErrno("mkdtemp", tmpl, errno));
  dist->root_ = tmpl;
  std::error_code ec;
  // A link rather than a copy lets every server share one set of archives.
  fs::create_symlink(DistDir() + "/binaries", dist->root_ + "/binaries", ec);
  if (ec) return Fail(Errorf("link archives: {}", ec.message()));
  dist->log_ = dist->root_ + "/requests.log";
  std::string port_file = dist->root_ + "/port";

  // Port 0 lets the server choose a free port, which it writes to its standard output, the port
  // file.
  auto pid = Spawn({BinaryDir() + "/tools/enginedist/velmora-distserver", "--root", dist->root_,
                    "--port", "0", "--log", dist->log_},
                   port_file);
  if (!pid) return Fail(pid.error());
  dist->pid_ = *pid;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(port_file);
    std::string line;
    // in.good() after getline means a line feed ended the number. A half-written "41" with no line
    // feed yet hits end of file, and the loop retries.
    if (std::getline(in, line) && !line.empty() && in.good()) {
      dist->port_ = std::atoi(line.c_str());
      break;
    }
    // With WNOHANG, the pid is returned only once the child has ended and been reaped; pid_ is
    // then cleared so the destructor signals nothing.
    if (waitpid(dist->pid_, nullptr, WNOHANG) == dist->pid_) {
      dist->pid_ = -1;
      return Fail(Error("velmora-distserver exited before listening"));
    }
    std::this_thread::sleep_for(10ms);
  }
  // If no port is read within 10 s, port_ stays 0. Returning then destroys dist, which kills the
  // running server and removes the root.
  if (dist->port_ <= 0) return Fail(Error("velmora-distserver did not report its port"));

  // Each archive is copied, so the cached index keeps no URLs of this server.
  for (auto a : index->archives) {
    a.url = dist->BaseUrl() + a.url_path;
    dist->archives_.push_back(std::move(a));
  }
  // The initial manifest uses the default formats.
  if (auto st = dist->WriteManifest(); !st) return Fail(st.error());
  return dist;
}

EngineDist::~EngineDist() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // Up to 200 polls of 10 ms give the group 2 s to end after SIGTERM before SIGKILL.
    for (int i = 0; i < 200 && !reaped; ++i) {
      reaped = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(10ms);
    }
    if (!reaped) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // root_ is empty when mkdtemp failed, and then there is nothing to remove.
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string EngineDist::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string EngineDist::ManifestUrl() const { return BaseUrl() + "/manifest.json"; }

const EngineArchive* EngineDist::Find(std::string_view engine, std::string_view format) const {
  if (format.empty()) format = "tar.gz";
  for (const auto& a : archives_) {
    // The first archive matching both engine and format is returned.
    if (a.engine == engine && a.format == format) return &a;
  }
  return nullptr;
}

Status EngineDist::WriteManifest(const std::map<std::string, std::string>& formats) {
  nlohmann::ordered_json engines = nlohmann::ordered_json::object();
  for (const auto& a : archives_) {
    auto it = formats.find(a.engine);
    std::string want = it == formats.end() ? "tar.gz" : it->second;
    // An engine absent from formats wants tar.gz. An engine with no archive in its wanted format
    // is left out of the manifest entirely.
    if (a.format != want) continue;
    nlohmann::ordered_json entry = {
        {"url", a.url}, {"sha256", a.sha256}, {"bin_subpath", "bin"}, {"lib_subpath", "lib"}};
    nlohmann::ordered_json version = {{"version", a.version}, {"platforms", {{platform_, entry}}}};
    engines[a.engine]["versions"].push_back(version);
  }
  nlohmann::ordered_json doc = {
      {"version", 1}, {"updated_at", "2026-01-01T00:00:00Z"}, {"engines", engines}};
  // The manifest is written to a temporary file and renamed over the old one, so the server serves
  // either the old file or the new one, never a partly written one.
  std::string tmp = root_ + "/manifest.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump(2) << "\n";
    if (!out) return Fail(Errorf("write {}", tmp));
  }
  std::error_code ec;
  fs::rename(tmp, root_ + "/manifest.json", ec);
  if (ec) return Fail(Errorf("write manifest: {}", ec.message()));
  return Ok();
}

std::vector<ServedRequest> EngineDist::Requests() const {
  std::vector<ServedRequest> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ServedRequest r;
    // Each line reads method TAB path TAB range, with "-" for no Range header. A shorter line
    // leaves the later fields empty.
    std::getline(fields, r.method, '\t');
    std::getline(fields, r.path, '\t');
    std::getline(fields, r.range, '\t');
    if (r.range == "-") r.range.clear();
    out.push_back(std::move(r));
  }
  return out;
}

int EngineDist::CountGets(std::string_view path) const {
  int n = 0;
  for (const auto& r : Requests()) {
    // HEAD requests and other paths are not counted; the path must match exactly.
    if (r.method == "GET" && r.path == path) ++n;
  }
  return n;
}

void EngineDist::ClearRequests() {
  // The server appends; truncating in place keeps its descriptor valid.
  if (::truncate(log_.c_str(), 0) != 0) {
    // Nothing logged yet: nothing to forget.
  }
}

}  // namespace velmora::testing
