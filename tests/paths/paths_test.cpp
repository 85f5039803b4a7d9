/*
 * Tests where app data lives and how its folders are made. AppDataRoot takes its root from
 * VELMORA_DATA_DIR, then XDG_DATA_HOME, then HOME, and the other roots and paths are built under
 * it. Clean is checked as a purely textual tidy, and EnsureDirectories for the modes it sets, for
 * running twice and for the error it returns. ScopedEnv sets or unsets each variable for one
 * block, and TempDir gives each test a scratch folder.
 */
#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::paths {
namespace {

using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// A nullopt variable is unset while an empty string is set but empty; the lookup skips both.
struct RootCase {
  const char* name;
  std::optional<std::string> data_dir;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::string root;
  std::string engines;
};

TEST(Paths, RootFollowsTheEnvironment) {
  // The data dir is returned exactly as given, while EnginesRoot cleans its join, so rel/./x/../vm
  // gives rel/vm/engines; the fallbacks are cleaned and get the app folder appended, e.g.
  // /home/u// gives /home/u/.local/share/Velmora.
  const RootCase cases[] = {
      {"data dir wins, trailing slash kept", "/tmp/vm/", "/xdg", "/home/u", "/tmp/vm/",
       "/tmp/vm/engines"},
      {"data dir used unchanged", "rel/./x/../vm", std::nullopt, "/home/u", "rel/./x/../vm",
       "rel/vm/engines"},
      {"tilde not expanded", "~/vm", std::nullopt, "/home/u", "~/vm", "~/vm/engines"},
      {"empty data dir ignored, XDG used", "", "/xdg/data/", "/home/u", "/xdg/data/Velmora",
       "/xdg/data/Velmora/engines"},
      {"unset data dir, XDG used", std::nullopt, "/xdg", "/home/u", "/xdg/Velmora",
       "/xdg/Velmora/engines"},
      {"empty XDG ignored", std::nullopt, "", "/home/u", "/home/u/.local/share/Velmora",
       "/home/u/.local/share/Velmora/engines"},
      {"home only", std::nullopt, std::nullopt, "/home/u//", "/home/u/.local/share/Velmora",
       "/home/u/.local/share/Velmora/engines"},
  };
  for (const auto& c : cases) {
    ScopedEnv d("VELMORA_DATA_DIR", c.data_dir);
    ScopedEnv x("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(AppDataRoot(), c.root) << c.name;
    EXPECT_EQ(EnginesRoot(), c.engines) << c.name;
    // Join cleans its result, so it equals Clean of plain concatenation even when the root ends in
    // a slash.
    EXPECT_EQ(Join({AppDataRoot(), "velmora.db"}), Clean(c.root + "/velmora.db")) << c.name;
  }
}

TEST(Paths, LayoutUnderTheRoot) {
  ScopedEnv d("VELMORA_DATA_DIR", "/tmp/vm/");
  EXPECT_EQ(Join({AppDataRoot(), "velmora.db"}), "/tmp/vm/velmora.db");
  EXPECT_EQ(InstancesRoot(), "/tmp/vm/instances");
  EXPECT_EQ(UpdatesRoot(), "/tmp/vm/updates");
  EXPECT_EQ(EnginePath("mariadb", "11.4.12"), "/tmp/vm/engines/mariadb-11.4.12");
  EXPECT_EQ(EnginePath("postgresql", "17.0"), "/tmp/vm/engines/postgresql-17.0");
  EXPECT_EQ(InstancePath("0b8f5a52-6f6e-4c1e-9d2b-3f1a2b3c4d5e"),
            "/tmp/vm/instances/0b8f5a52-6f6e-4c1e-9d2b-3f1a2b3c4d5e");
}

TEST(Paths, CleanIsLexical) {
  // Clean works on the text alone: .. removes the element before it, stays at the start of a
  // relative path, is dropped after the root, and an empty result becomes a dot.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"a//b/", "a/b"},      {"/a/./b/../c", "/a/c"},
      {"../a", "../a"},    {"/../a", "/a"},    {"a/../..", ".."},     {"./", "."},
      {"a/b/../../", "."}, {"//x//y", "/x/y"}, {"x/../../y", "../y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Clean(in), out) << in;
}

// Masks off the file type bits, keeping the permission, setuid, setgid and sticky bits; a failing
// stat is reported and yields mode 0 from the zeroed struct.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Paths, EnsureDirectoriesCreatesTheLayoutAndIsRepeatable) {
  TempDir tmp;
  const auto root = tmp.path() / "a" / "b" / "Velmora";
  ScopedEnv d("VELMORA_DATA_DIR", root.string());
  // Clearing umask makes the observed mode the one EnsureDirectories asks for, 0755; it is
  // restored right after.
  const mode_t old_mask = ::umask(0);
  auto first = EnsureDirectories();
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  for (const char* sub : {"", "engines", "instances", "updates"}) {
    EXPECT_EQ(ModeOf(root / sub), 0755u) << sub;
  }
  // Missing parents above the root are created too, with the same mode.
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0755u);
  // A file placed in the layout survives a second run.
  std::ofstream(root / "engines" / "keep").put('x');
  ASSERT_TRUE(EnsureDirectories().has_value());
  EXPECT_TRUE(std::filesystem::exists(root / "engines" / "keep"));
}

TEST(Paths, EnsureDirectoriesReturnsTheCreationErrorUnchanged) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file").put('x');
  ScopedEnv d("VELMORA_DATA_DIR", (tmp.path() / "file" / "root").string());
  auto st = EnsureDirectories();
  ASSERT_FALSE(st.has_value());
  // The error names the first path mkdir failed on, the regular file, and keeps ENOTDIR.
  EXPECT_EQ(st.error().Text(), "mkdir " + (tmp.path() / "file").string() + ": not a directory");
  EXPECT_EQ(st.error().SysErrno(), ENOTDIR);
}

TEST(Paths, EnsureDirectoriesStopsWhenTheParentIsNotWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir tmp;
  const auto parent = tmp.path() / "locked";
  std::filesystem::create_directory(parent);
  std::filesystem::permissions(
      parent, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  ScopedEnv d("VELMORA_DATA_DIR", (parent / "root").string());
  auto st = EnsureDirectories();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "mkdir " + (parent / "root").string() + ": permission denied");
  // Nothing was left inside the locked folder after the failure.
  EXPECT_TRUE(std::filesystem::is_empty(parent));
}

}  // namespace
}  // namespace velmora::paths
