#include "engines/ownership.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "paths/paths.h"
#include "support/engine_sandbox.h"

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

Process SpawnOrDie(const std::string& path, std::vector<std::string> args) {
  SpawnOptions options;
  options.path = path;
  options.args = std::move(args);
  options.output = OutputMode::kDiscard;
  auto proc = Process::Spawn(options);
  if (!proc) throw std::runtime_error(proc.error().Text());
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
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::GroupMembers(server.Pid()).size() == 3; },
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

}  // namespace
}  // namespace velmora::engines
