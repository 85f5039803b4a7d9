#include "engines/ownership.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "paths/paths.h"
#include "support/engine_sandbox.h"
#include "support/tool_calls.h"

namespace velmora::engines {
namespace {

namespace fs = std::filesystem;

// A copy of a system program placed inside the sandbox's engines folder, so
// that the processes running it count as engine servers.
std::string CopyIntoEngines(const testing::EngineSandbox& box, const std::string& program,
                            const std::string& name) {
  fs::path bin = fs::path(paths::EnginesRoot()) / "fake-1.0" / "bin";
  fs::create_directories(bin);
  fs::copy_file(program, bin / name, fs::copy_options::overwrite_existing);
  (void)box;
  return (bin / name).string();
}

Process SpawnOrDie(const std::string& path, std::vector<std::string> args,
                   const std::string& working_dir = "") {
  SpawnOptions options;
  options.path = path;
  options.args = std::move(args);
  options.working_dir = working_dir;
  options.output = OutputMode::kDiscard;
  auto proc = Process::Spawn(options);
  if (!proc) throw std::runtime_error(proc.error().Text());
  // Handed out only once ownership checks can see what it runs (or once it
  // has ended, for the tests that want it gone).
  (void)testing::WaitShowsCommandLine(proc->Pid(), path);
  return std::move(*proc);
}

TEST(Ownership, ProcessOutsideTheEnginesFolderIsNeverSignalled) {
  testing::EngineSandbox box;
  Process sleeper = SpawnOrDie("/bin/sleep", {"30"});
  box.Track(sleeper.Pid());
  EXPECT_FALSE(IsEngineProcess(sleeper.Pid()));
  EXPECT_FALSE(SignalEngineServer(sleeper.Pid(), SIGKILL));
  EXPECT_FALSE(SignalEngineServer(sleeper.Pid(), SIGTERM));
  auto status = sleeper.WaitFor(std::chrono::milliseconds(200));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the sleep process was signalled";
}

TEST(Ownership, InvalidAndVanishedPidsAreNotOurs) {
  testing::EngineSandbox box;
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(IsEngineProcess(pid)) << pid;
    EXPECT_FALSE(SignalEngineServer(pid)) << pid;
  }
  std::string sleep = CopyIntoEngines(box, "/bin/sleep", "sleep");
  Process gone = SpawnOrDie(sleep, {"0"});
  pid_t pid = gone.Pid();
  ASSERT_TRUE(gone.Wait());
  EXPECT_FALSE(IsEngineProcess(pid));
  EXPECT_FALSE(SignalEngineServer(pid));
}

TEST(Ownership, EngineServerIsKilledWithItsWholeGroup) {
  testing::EngineSandbox box;
  // The "server" is a shell from the engines folder that starts a helper
  // from outside it, as a server forks backends that stay in its group.
  std::string sh = CopyIntoEngines(box, "/bin/sh", "fake-server");
  Process server = SpawnOrDie(sh, {"-c", "/bin/sleep 30 & /bin/sleep 30 & wait"});
  box.Track(server.Pid());
  // Three members once both helpers have replaced the forked shell.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto members = testing::GroupMembers(server.Pid());
        return members.size() == 3 && std::count_if(members.begin(), members.end(), [](pid_t p) {
                                        return IsEngineProcess(p);
                                      }) == 1;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(IsEngineProcess(server.Pid()));
  // A helper of the group runs a program from outside: not a server itself.
  for (pid_t member : testing::GroupMembers(server.Pid())) {
    if (member != server.Pid()) {
      EXPECT_FALSE(IsEngineProcess(member));
    }
  }

  EXPECT_TRUE(SignalEngineServer(server.Pid(), SIGKILL));
  auto status = server.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::GroupMembers(server.Pid()).empty(); },
                                 std::chrono::seconds(5)))
      << "a process of the server's group survived";
}

TEST(Ownership, WorkersInGroupsOfTheirOwnGoWithTheServer) {
  testing::EngineSandbox box;
  std::string sh = CopyIntoEngines(box, "/bin/sh", "fake-server");
  std::string sleep = CopyIntoEngines(box, "/bin/sleep", "worker");
  // One worker leaves the server's group, as PostgreSQL backends do; a
  // child that does the same running a program from outside (as an
  // archive command would) is the server's all the same, and goes with it.
  Process server = SpawnOrDie(
      sh, {"-c", "/usr/bin/setsid " + sleep + " 30 & /usr/bin/setsid /bin/sleep 31 & wait"});
  box.Track(server.Pid());
  std::string root = paths::EnginesRoot();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ProcessesUnder(root).size() == 2; },
                                 std::chrono::seconds(5)));
  pid_t foreign = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (pid_t p : testing::ProcessesUnder("/")) {
          if (p != server.Pid() && !IsEngineProcess(p) && getpgid(p) == p &&
              testing::ReadFile("/proc/" + std::to_string(p) + "/cmdline") ==
                  std::string("/bin/sleep\0"
                              "31\0",
                              14)) {
            foreign = p;
          }
        }
        return foreign != 0;
      },
      std::chrono::seconds(5)));
  box.Track(foreign);

  EXPECT_TRUE(SignalEngineServer(server.Pid(), SIGKILL));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessesUnder(root).empty(); },
                                 std::chrono::seconds(5)))
      << "the worker outlived the server";
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::Alive(foreign); },
                                 std::chrono::seconds(5)))
      << "a child of the server outlived it";
}

TEST(Ownership, RootIsComparedByItsRealPath) {
  testing::EngineSandbox box;
  std::string sleep = CopyIntoEngines(box, "/bin/sleep", "sleep");
  Process proc = SpawnOrDie(sleep, {"30"});
  box.Track(proc.Pid());
  fs::path link = fs::path(box.Root()).parent_path() / "engines-link";
  fs::create_directory_symlink(paths::EnginesRoot(), link);
  EXPECT_TRUE(IsEngineProcessUnder(proc.Pid(), link.string()));
  // A sibling folder whose name merely starts like the root holds nothing.
  EXPECT_FALSE(IsEngineProcessUnder(proc.Pid(), paths::EnginesRoot() + "/fake"));
  EXPECT_TRUE(IsEngineProcessUnder(proc.Pid(), paths::EnginesRoot() + "/fake-1.0"));
  EXPECT_FALSE(IsEngineProcessUnder(proc.Pid(), paths::EnginesRoot() + "/missing"));
  EXPECT_FALSE(IsEngineProcessUnder(proc.Pid(), ""));
}

// A server names its instance's folder on its command line; a client run
// from the same engines folder, or another instance's server, does not.
TEST(Ownership, AnInstanceServerNamesItsOwnFolder) {
  testing::EngineSandbox box;
  std::string sleep = CopyIntoEngines(box, "/bin/sleep", "sleep");
  const fs::path instances = fs::path(box.Root()).parent_path() / "instances";
  const std::string a_config = (instances / "a" / "config").string();
  const std::string a_data = (instances / "a" / "data").string();
  // Started through a link in the folder, argv[0] names it.
  auto from = [&](const fs::path& folder, const std::string& binary) {
    fs::create_directories(folder);
    fs::create_symlink(binary, folder / "server");
    Process proc = SpawnOrDie((folder / "server").string(), {"30"});
    box.Track(proc.Pid());
    return proc;
  };
  Process a = from(a_config, sleep);
  Process b = from(instances / "b" / "config", sleep);
  Process client = SpawnOrDie(sleep, {"30"});
  box.Track(client.Pid());
  Process outside = from(instances / "a" / "data", "/bin/sleep");
  fs::path link = instances.parent_path() / "instances-link";
  fs::create_directory_symlink(instances, link);
  // Launched from its data folder with its configuration named relative to it.
  std::string shell = CopyIntoEngines(box, "/bin/dash", "sh");
  auto relative_from = [&](const fs::path& folder) {
    fs::create_directories(folder);
    Process proc = SpawnOrDie(shell, {"-c", "sleep 30; :", "../config/server.conf"}, folder);
    box.Track(proc.Pid());
    return proc;
  };
  Process a_relative = relative_from(a_data);
  Process b_relative = relative_from(instances / "b" / "data");

  struct Case {
    const char* label;
    pid_t pid;
    std::vector<std::string> folders;
    bool ours;
  } cases[] = {
      {"its own configuration folder", a.Pid(), {a_config, a_data}, true},
      {"its folder reached through a link", a.Pid(), {(link / "a" / "config").string()}, true},
      {"another instance's server", b.Pid(), {a_config, a_data}, false},
      {"a client from the engines folder", client.Pid(), {a_config, a_data}, false},
      {"a folder whose name only begins the same", a.Pid(), {a_config.substr(0, a_config.size() - 1)}, false},
      {"naming the folder, but not run from the engines folder", outside.Pid(), {a_config, a_data},
       false},
      {"no folders", a.Pid(), {"", ""}, false},
      {"a path relative to its working folder", a_relative.Pid(), {a_config}, true},
      {"the same relative path from another instance's folder", b_relative.Pid(), {a_config, a_data},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInstanceServer(c.pid, c.folders), c.ours) << c.label;
  }
}

}  // namespace
}  // namespace velmora::engines
