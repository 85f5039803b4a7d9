// The windowless shell as a process of its own: one per data folder, its
// distribution server ends with it, and what it starts keeps none of its
// descriptors.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/process_start.h"
#include "base/error.h"
#include "domain/timestamp.h"
#include "store/store.h"
#include "support/app_process.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kShell = VELMORA_HEADLESS_SHELL;

std::vector<std::string> ShellEnv(const TempDir& tmp, const std::string& data) {
  std::vector<std::string> env = {"VELMORA_DATA_DIR=" + data, "HOME=" + tmp.Sub("home"),
                                  "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                  // Nothing answers here: the manifest stays the embedded one.
                                  "VELMORA_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
  if (const char* t = std::getenv("VELMORA_TEST_TMP"))
    env.push_back(std::string("VELMORA_TEST_TMP=") + t);
  return env;
}

// Ends a shell the way a user does, and waits for it.
void Quit(AppProcess& shell) {
  shell.Signal(SIGTERM);
  EXPECT_TRUE(shell.WaitExit(60s)) << "the shell did not end on SIGTERM";
}

void ExpectRefused(AppProcess& second, const std::string& data) {
  ASSERT_TRUE(second.started());
  auto line = second.ReadLine(30s);
  EXPECT_FALSE(line) << "a second shell on the folder served " << *line;
  auto status = second.WaitExit(30s);
  ASSERT_TRUE(status) << "a second shell on the folder kept running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(second.Errors(), app::AlreadyRunningText(data) + "\n");
}

TEST(HeadlessShellLock, ASecondShellOnTheFolderLeavesAndTheFirstServesOn) {
  TempDir tmp;
  const std::string data = tmp.Sub("data");
  AppProcess first({kShell}, ShellEnv(tmp, data));
  auto url = first.ReadLine(60s);
  ASSERT_TRUE(url) << first.Errors();

  AppProcess second({kShell}, ShellEnv(tmp, data));
  ExpectRefused(second, data);

  httplib::Client client(url->substr(0, url->find('/', 7)));
  auto page = client.Get(url->substr(url->find('/', 7)));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  Quit(first);
}

// Started with the common default of 1,024 descriptors, the shell raises its
// own limit: every process of the servers it follows is pinned by one.
TEST(HeadlessShellLimits, RaisesItsDescriptorLimitForTheServersItFollows) {
  TempDir tmp;
  const std::string data = tmp.Sub("data");
  AppProcess shell({"/usr/bin/prlimit", "--nofile=1024:", kShell}, ShellEnv(tmp, data));
  ASSERT_TRUE(shell.ReadLine(60s)) << shell.Errors();
  std::ifstream limits("/proc/" + std::to_string(shell.pid()) + "/limits");
  std::string line;
  long soft = 0;
  long hard = 0;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::string_view rest = std::string_view(line).substr(std::string_view("Max open files").size());
    soft = std::strtol(std::string(rest).c_str(), nullptr, 10);
    hard = std::strtol(std::string(rest.substr(rest.find_first_of("0123456789") +
                                               std::to_string(soft).size())).c_str(), nullptr, 10);
  }
  ASSERT_GT(hard, 0);
  EXPECT_EQ(soft, std::min<long>(hard, static_cast<long>(app::kDescriptorsWanted)));
  Quit(shell);
}

// The folder of a running application (here this test holds its lock): a row
// the start-up repair would rewrite, folders it would make. The refused
// process touches none of it.
TEST(HeadlessShellLock, ARefusedShellChangesNothingInTheFolder) {
  TempDir tmp;
  const std::string data = tmp.Sub("data");
  ASSERT_TRUE(app::LockDataFolder(data));
  {
    auto store = store::Open(data);
    ASSERT_TRUE(store) << store.error().Text();
    domain::Instance row;
    row.id = "00000000-0000-4000-8000-000000000001";
    row.name = "Redis 7.0";
    row.engine = "redis";
    row.version = "7.0";
    row.port = 6399;
    row.status = std::string(domain::kStatusRunning);
    row.pid = 999999;
    row.created_at = domain::Timestamp::Now();
    ASSERT_TRUE((*store)->SaveInstance(row));
    ASSERT_TRUE((*store)->Close());
  }
  const auto before = FolderSnapshot(data);

  AppProcess second({kShell}, ShellEnv(tmp, data));
  ExpectRefused(second, data);
  EXPECT_EQ(FolderSnapshot(data), before);
}

// A data folder whose lock file this account cannot open for writing. Either
// the file can still be read, and locking it keeps a second application out,
// or the application refuses to start, naming the file and the reason, having
// changed nothing. Never does it run on a folder it has not locked.
TEST(HeadlessShellLock, ALockFileThatCannotBeWrittenIsHeldOrTheShellRefuses) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  struct Case {
    std::string name;
    std::function<void(const std::string& data, const std::string& elsewhere)> prepare;
    int refused_with;  // the errno of the refusal; 0 when the lock is held
  };
  auto lock_file = [](const std::string& data) { std::ofstream(data + "/velmora.lock").flush(); };
  const std::vector<Case> cases = {
      {"a folder in place of the lock file",
       [](const std::string& data, const std::string&) {
         fs::create_directory(data + "/velmora.lock");
       },
       EISDIR},
      {"a lock file it may only read (left by a run under sudo)",
       [&](const std::string& data, const std::string&) {
         lock_file(data);
         fs::permissions(data + "/velmora.lock", fs::perms(0444));
       },
       0},
      {"a link to a lock file in a missing folder",
       [](const std::string& data, const std::string& elsewhere) {
         fs::create_symlink(elsewhere + "/missing/velmora.lock", data + "/velmora.lock");
       },
       ENOENT},
      {"a folder it may only read, holding a lock file",
       [&](const std::string& data, const std::string&) {
         lock_file(data);
         fs::permissions(data, fs::perms(0555));
       },
       0},
      {"a folder it may only read, without a lock file",
       [](const std::string& data, const std::string&) { fs::permissions(data, fs::perms(0555)); },
       EACCES},
  };
  // One case; a failed assertion ends that case alone.
  auto check = [](const Case& c) {
    TempDir tmp;
    const std::string data = tmp.Sub("data");
    fs::create_directory(data);
    c.prepare(data, tmp.path().string());
    // The temporary folder can be removed again whatever the case made.
    struct Writable {
      std::string path;
      ~Writable() { fs::permissions(path, fs::perms::owner_all, fs::perm_options::add); }
    } writable{data};
    const auto before = FolderSnapshot(data);

    AppProcess first({kShell}, ShellEnv(tmp, data));
    if (c.refused_with != 0) {
      ASSERT_TRUE(first.started());
      auto line = first.ReadLine(30s);
      EXPECT_FALSE(line) << "a shell on a folder it could not lock served " << *line;
      auto status = first.WaitExit(30s);
      ASSERT_TRUE(status) << "a shell on a folder it could not lock kept running";
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_NE(WEXITSTATUS(*status), 0);
      const Error reason = Error::FromErrno("open", data + "/velmora.lock", c.refused_with);
      EXPECT_EQ(first.Errors(), app::CannotLockText(data, reason) + "\n");
      EXPECT_EQ(FolderSnapshot(data), before);
      return;
    }
    auto url = first.ReadLine(60s);
    ASSERT_TRUE(url) << first.Errors();
    AppProcess second({kShell}, ShellEnv(tmp, data));
    ExpectRefused(second, data);
    Quit(first);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The descriptor targets of a process ("socket:[123]", "/path", "pipe:[9]").
std::set<std::string> Descriptors(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(e.path(), link_ec);
    if (!link_ec) out.insert(target.string());
  }
  return out;
}

// The distribution server the shell started: its only child.
pid_t ChildOf(pid_t parent) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    if (in >> child) return child;
  }
  return 0;
}

TEST(HeadlessShellDist, TheDistributionServerEndsWithAKilledShell) {
  TempDir tmp;
  AppProcess shell({kShell, "--enginedist"}, ShellEnv(tmp, tmp.Sub("data")));
  auto url = shell.ReadLine(300s);
  ASSERT_TRUE(url) << shell.Errors();
  const pid_t server = ChildOf(shell.pid());
  ASSERT_GT(server, 0);

  ::kill(shell.pid(), SIGKILL);
  ASSERT_TRUE(shell.WaitExit(30s));
  const bool ended = EndsWithin(server, 30s);
  if (!ended) ::kill(server, SIGKILL);
  EXPECT_TRUE(ended) << "velmora-distserver " << server << " outlived its shell";
}

// Started without standard input and error, the shell's own files and
// sockets would take numbers 0 and 2, and a child keeping its standard
// streams would hold them.
TEST(HeadlessShellDist, AServerItStartsHoldsNoneOfItsDescriptors) {
  TempDir tmp;
  AppProcess shell({kShell, "--enginedist"}, ShellEnv(tmp, tmp.Sub("data")), {0, 2});
  auto url = shell.ReadLine(300s);
  ASSERT_TRUE(url);
  const pid_t server = ChildOf(shell.pid());
  ASSERT_GT(server, 0);

  std::set<std::string> shared;
  const auto ours = Descriptors(shell.pid());
  for (const auto& target : Descriptors(server)) {
    if (target != "/dev/null" && ours.contains(target)) shared.insert(target);
  }
  EXPECT_TRUE(shared.empty()) << "the server holds the shell's " << *shared.begin();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server) + "/fd/0"), "/dev/null");
  Quit(shell);
}

}  // namespace
}  // namespace velmora::testing
