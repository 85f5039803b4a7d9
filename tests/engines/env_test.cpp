/*
 * Tests how engine tools get their environment. PrepareEnv copies the inherited environment and
 * puts the engine's bin and lib folders in front of PATH and the library path. Command and
 * ConfigureCmd fill SpawnOptions with that environment and with a process group of its own. The
 * parameterised cases fix the exact text of both variables, and the Command tests spawn real
 * children to show what a started process sees. A local ScopedEnv changes this process's
 * environment for one test and restores it afterwards.
 */
#include "engines/env.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/command.h"
#include "engines/process.h"

// Declared to read this process's whole environment, in its own order, for comparison.
extern char** environ;

namespace velmora::engines {
namespace {

using ::testing::ElementsAre;

// Sets or unsets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& name, std::optional<std::string> value) {
    // Only the first Set of a name records its prior value, so setting a name twice still restores
    // the value from before the test.
    if (std::none_of(saved_.begin(), saved_.end(), [&](auto& s) { return s.first == name; })) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // Names that were unset before are removed again, not left set to an empty string.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Each name paired with its value before the test, where nullopt means it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns the last n entries, or all of them when there are fewer; PrepareEnv puts its two
// variables last.
std::vector<std::string> Tail(const std::vector<std::string>& env, size_t n) {
  return std::vector<std::string>(env.end() - static_cast<long>(std::min(n, env.size())),
                                  env.end());
}

// Matches "NAME=" only at the start of an entry, so LD_LIBRARY_PATH entries are not counted as
// PATH.
size_t CountNamed(const std::vector<std::string>& env, const std::string& name) {
  return static_cast<size_t>(std::count_if(
      env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }));
}

// path and lib_path are the inherited values, with nullopt meaning unset; want_lib and want_path
// are the exact entries expected.
struct EnvCase {
  const char* name;
  const char* bin_dir;
  std::optional<std::string> path;
  std::optional<std::string> lib_path;
  std::string want_lib;
  std::string want_path;
};

class PrepareEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(PrepareEnvTest, AppendsLibraryPathAndPath) {
  const auto& c = GetParam();
  ScopedEnv scoped;
  scoped.Set("PATH", c.path);
  scoped.Set("LD_LIBRARY_PATH", c.lib_path);
  auto env = PrepareEnv(c.bin_dir);
  EXPECT_THAT(Tail(env, 2), ElementsAre(c.want_lib, c.want_path));
  // The inherited entry is replaced, not kept beside the new one.
  EXPECT_EQ(CountNamed(env, "PATH"), 1u);
  EXPECT_EQ(CountNamed(env, "LD_LIBRARY_PATH"), 1u);
}

// The lib folder is the bin folder's parent plus "/lib", cleaned ("/e/./x/..//bin" gives
// "/e/lib"), while bin is used as given. PATH is bin, lib, then the inherited PATH, keeping the
// last colon when that is empty or unset. The inherited library path follows only when it is not
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareEnvTest,
    ::testing::Values(EnvCase{"plain", "/e/bin", "/usr/bin:/bin", std::nullopt,
                              "LD_LIBRARY_PATH=/e/lib", "PATH=/e/bin:/e/lib:/usr/bin:/bin"},
                      EnvCase{"library_path_kept_after_ours", "/e/bin", "/usr/bin:/bin", "/x",
                              "LD_LIBRARY_PATH=/e/lib:/x", "PATH=/e/bin:/e/lib:/usr/bin:/bin"},
                      EnvCase{"empty_library_path", "/e/bin", "/usr/bin", "",
                              "LD_LIBRARY_PATH=/e/lib", "PATH=/e/bin:/e/lib:/usr/bin"},
                      EnvCase{"empty_path_keeps_separator", "/e/bin", "", std::nullopt,
                              "LD_LIBRARY_PATH=/e/lib", "PATH=/e/bin:/e/lib:"},
                      EnvCase{"unset_path_keeps_separator", "/e/bin", std::nullopt, std::nullopt,
                              "LD_LIBRARY_PATH=/e/lib", "PATH=/e/bin:/e/lib:"},
                      EnvCase{"engine_root_as_bin", "/data/engines/redis/7.0", "/bin", std::nullopt,
                              "LD_LIBRARY_PATH=/data/engines/redis/lib",
                              "PATH=/data/engines/redis/7.0:/data/engines/redis/lib:/bin"},
                      EnvCase{"bin_passed_as_is_lib_cleaned", "/e/./x/..//bin", "/bin",
                              std::nullopt, "LD_LIBRARY_PATH=/e/lib",
                              "PATH=/e/./x/..//bin:/e/lib:/bin"},
                      EnvCase{"relative_bin", "bin", "/bin", std::nullopt, "LD_LIBRARY_PATH=lib",
                              "PATH=bin:lib:/bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// Inherited entries other than PATH, LD_LIBRARY_PATH and the names given as extras keep their
// order; then come the library path, PATH and the extras in the order given.
TEST(PrepareEnv, KeepsOtherInheritedEntriesInOrder) {
  ScopedEnv scoped;
  scoped.Set("PATH", "/usr/bin:/bin");
  scoped.Set("VELMORA_ENV_TEST_A", "a");
  scoped.Set("MYSQL_HOME", "/old");
  std::vector<std::string> want;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("PATH=", 0) == 0 || entry.rfind("LD_LIBRARY_PATH=", 0) == 0 ||
        entry.rfind("MYSQL_HOME=", 0) == 0) {
      continue;
    }
    want.push_back(entry);
  }
  want.push_back("LD_LIBRARY_PATH=/e/lib");
  want.push_back("PATH=/e/bin:/e/lib:/usr/bin:/bin");
  want.push_back("MYSQL_HOME=/c");
  want.push_back("EXTRA=1");
  EXPECT_EQ(PrepareEnv("/e/bin", {"MYSQL_HOME=/c", "EXTRA=1"}), want);
}

// Runs /usr/bin/env with the given launch and returns its output lines.
std::vector<std::string> ChildEnvironment(SpawnOptions cmd) {
  cmd.output = OutputMode::kCollect;
  auto proc = Process::Spawn(cmd);
  EXPECT_TRUE(proc) << proc.error().Text();
  if (!proc) return {};
  auto st = proc->Wait();
  EXPECT_TRUE(st && st->Success());
  std::vector<std::string> lines;
  std::istringstream in(proc->Output());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Named(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (e.rfind(name + "=", 0) == 0) out.push_back(e);
  }
  return out;
}

// The spawned child holds exactly one PATH and one LD_LIBRARY_PATH, both the engine's.
TEST(Command, ChildSeesOnlyTheEngineValues) {
  ScopedEnv scoped;
  scoped.Set("PATH", "/usr/bin:/bin");
  scoped.Set("LD_LIBRARY_PATH", "/x");
  auto child = ChildEnvironment(Command("/e/bin", "/usr/bin/env"));
  EXPECT_THAT(Named(child, "PATH"), ElementsAre("PATH=/e/bin:/e/lib:/usr/bin:/bin"));
  EXPECT_THAT(Named(child, "LD_LIBRARY_PATH"), ElementsAre("LD_LIBRARY_PATH=/e/lib:/x"));
}

// An extra given to PrepareEnv replaces the inherited value inside the child, and PATH is the
// engine prefix followed by the parent's PATH.
TEST(Command, ExtraReplacesAnInheritedVariableInTheChild) {
  ScopedEnv scoped;
  scoped.Set("MYSQL_HOME", "/old");
  auto cmd = Command("/e/bin", "/bin/sh", {"-c", "printf '%s|%s' \"$MYSQL_HOME\" \"$PATH\""});
  cmd.env = PrepareEnv("/e/bin", {"MYSQL_HOME=/c"});
  cmd.output = OutputMode::kCollect;
  auto proc = Process::Spawn(cmd);
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  EXPECT_EQ(proc->Output(), "/c|/e/bin:/e/lib:" + path);
}

TEST(Command, FindsSiblingToolsThroughTheEngineBinFolder) {
  // A tool that runs a sibling by bare name must get the engine's copy.
  namespace fs = std::filesystem;
  const char* base = std::getenv("VELMORA_TEST_TMP");
  // VELMORA_TEST_TMP is used when set and not empty; otherwise the system temporary folder is
  // used.
  fs::path parent = base != nullptr && *base != '\0' ? base : fs::temp_directory_path();
  fs::create_directories(parent);
  std::string tmpl = (parent / "cmd-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "velmora-sibling") << "#!/bin/sh\necho engine-copy\n";
  // The script needs its execute bits for the shell to run it by name.
  fs::permissions(root / "bin" / "velmora-sibling", fs::perms(0755));

  // The shell starts by absolute path and finds the sibling only through PATH, whose first entry
  // is the engine's bin folder.
  auto cmd = Command((root / "bin").string(), "/bin/sh", {"-c", "velmora-sibling"});
  cmd.output = OutputMode::kCollect;
  auto proc = Process::Spawn(cmd);
  std::error_code ec;
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  // Errors during removal go into ec rather than being thrown.
  fs::remove_all(root, ec);
  EXPECT_EQ(proc->Output(), "engine-copy\n");
}

// Command only fills SpawnOptions and runs nothing, so a missing executable shows up only when
// Spawn is called.
TEST(Command, PreparesWithoutStartingInItsOwnGroup) {
  auto cmd = Command("/e/bin", "/e/bin/postgres", {"-D", "/d"});
  EXPECT_EQ(cmd.path, "/e/bin/postgres");
  EXPECT_THAT(cmd.args, ElementsAre("-D", "/d"));
  ASSERT_TRUE(cmd.env.has_value());
  EXPECT_EQ(*cmd.env, PrepareEnv("/e/bin"));
  EXPECT_EQ(cmd.process_group, ProcessGroup::kOwn);
  EXPECT_TRUE(cmd.working_dir.empty());
  EXPECT_EQ(cmd.output, OutputMode::kInherit);
  // The missing executable shows only at start.
  auto proc = Process::Spawn(cmd);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Text(), "fork/exec /e/bin/postgres: no such file or directory");
}

TEST(Command, StartedChildLeadsItsOwnGroup) {
  // Field 5 of /proc/<pid>/stat is the process group id, and $$ is the shell's pid, which is the
  // child's pid.
  auto cmd = Command("/e/bin", "/bin/sh", {"-c", "cut -d' ' -f5 /proc/$$/stat"});
  cmd.output = OutputMode::kCollect;
  auto proc = Process::Spawn(cmd);
  ASSERT_TRUE(proc) << proc.error().Text();
  ASSERT_TRUE(proc->Wait());
  // A group id equal to the child's pid means the child leads its own group.
  EXPECT_EQ(std::atoi(proc->Output().c_str()), proc->Pid());
}

// ConfigureCmd overwrites whatever group was set before, here kParent, with kOwn.
TEST(ConfigureCmd, ReplacesAnEarlierGroupSetting) {
  SpawnOptions cmd;
  cmd.process_group = ProcessGroup::kParent;
  ConfigureCmd(cmd);
  EXPECT_EQ(cmd.process_group, ProcessGroup::kOwn);
}

}  // namespace
}  // namespace velmora::engines
