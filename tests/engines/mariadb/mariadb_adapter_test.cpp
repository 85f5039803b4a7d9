#include "engines/mariadb/adapter.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engines/process.h"
#include "support/scoped_env.h"
#include "support/standin_engine.h"
#include "support/temp_dir.h"

namespace velmora::mariadb {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

static_assert(std::is_base_of_v<engines::EngineRunner, Adapter>);

constexpr const char* kVersion = "10.11.99";
// BuildBootstrapSQL puts this fixed text before every script; when no script is found its output
// is exactly this and nothing more.
constexpr std::string_view kPreamble =
    "CREATE DATABASE IF NOT EXISTS mysql;\n"
    "USE mysql;\n"
    "SET @auth_root_socket=NULL;\n"
    "CREATE DATABASE IF NOT EXISTS mariadb;\n";

// Fixed paths and port 3307 make the rendered text predictable enough to compare byte for byte
// with Golden; these tests never create the paths.
domain::Instance FixedInstance() {
  domain::Instance inst;
  inst.name = "dev";
  inst.engine = "mariadb";
  inst.version = kVersion;
  inst.port = 3307;
  inst.data_dir = "/r/i/data";
  inst.config_dir = "/r/i/config";
  inst.log_dir = "/r/i/logs";
  inst.run_dir = "/r/i/run";
  return inst;
}

// Each of plugin_line and messages_line is followed by an extra "\n", so a present line (which
// ends in its own newline) leaves a blank line after it, and an empty one leaves a blank line in
// its place; basedir appears in both server groups.
std::string Golden(const std::string& base, const std::string& plugin_line,
                   const std::string& messages_line) {
  return "# Velmora managed MariaDB configuration\n"
         "# Instance: dev\n"
         "\n"
         "[mariadbd]\n"
         "bind-address = 127.0.0.1\n"
         "port = 3307\n"
         "basedir = " +
         base +
         "\n"
         "datadir = /r/i/data\n"
         "pid-file = /r/i/run/mariadbd.pid\n"
         "socket = /tmp/mariadb-3307.sock\n" +
         plugin_line + "\n" + messages_line + "\n" +
         "log-error = /r/i/logs/mariadb.log\n"
         "\n"
         "# APFS macOS case insensitivity\n"
         "lower_case_table_names = 2\n"
         "\n"
         "# Performance tuning for local development\n"
         "innodb_buffer_pool_size = 64M\n"
         "max_connections = 50\n"
         "innodb_flush_log_at_trx_commit = 1\n"
         "character-set-server = utf8mb4\n"
         "collation-server = utf8mb4_unicode_ci\n"
         "\n"
         "[mysqld]\n"
         "bind-address = 127.0.0.1\n"
         "port = 3307\n"
         "basedir = " +
         base +
         "\n"
         "datadir = /r/i/data\n"
         "\n"
         "# APFS macOS case insensitivity\n"
         "lower_case_table_names = 2\n"
         "\n"
         "[client]\n"
         "port = 3307\n"
         "socket = /tmp/mariadb-3307.sock\n";
}

TEST(MariadbConfig, Golden) {
  // The two flags gate the plugin-dir and lc-messages-dir lines; plugin-dir is derived as base +
  // "/lib/plugin", giving "/e/lib/plugin" here.
  ConfigInputs full{"/e", "/e/share/mysql", true, true};
  auto text = RenderConfig(FixedInstance(), full);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            Golden("/e", "plugin-dir = /e/lib/plugin\n", "lc-messages-dir = /e/share/mysql\n"));

  // Both lines stay empty even though a share folder "share" is given, because the flags are
  // false; an empty base still writes "basedir = " with nothing after it.
  ConfigInputs bare{"", "share", false, false};
  text = RenderConfig(FixedInstance(), bare);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Golden("", "", ""));
}

TEST(MariadbConfig, HostileValuesCannotAddDirectives) {
  // Skipped rather than failed when the reader is absent, since only the real reader can prove the
  // quoting.
  if (access("/usr/bin/my_print_defaults", X_OK) != 0) GTEST_SKIP() << "no my_print_defaults";
  testing::TempDir dir;
  auto inst = FixedInstance();
  // A group header, a comment sign and both quote kinds in the name, which only reaches the "#
  // Instance:" comment line.
  inst.name = "[client] # ' \"";
  inst.data_dir = dir.Sub("da#ta 'q' \"dq\" b\\s ");
  ConfigInputs in{dir.Sub("base#1"), dir.Sub("share'x"), true, true};
  auto text = RenderConfig(inst, in);
  ASSERT_TRUE(text) << text.error().Text();
  std::string file = dir.Sub("my.cnf");
  std::ofstream(file) << *text;
  engines::SpawnOptions options;
  options.path = "/usr/bin/my_print_defaults";
  options.args = {"--defaults-file=" + file, "mariadbd"};
  auto run = engines::CombinedOutput(options);
  ASSERT_TRUE(run.Ok()) << run.output;
  // Every value comes back whole and in order, and nothing from the name shows up, so no '#',
  // quote or "[client]" started a comment, ended a value or opened a group.
  EXPECT_EQ(run.output, "--bind-address=127.0.0.1\n--port=3307\n--basedir=" + in.base_dir +
                            "\n--datadir=" + inst.data_dir +
                            "\n--pid-file=/r/i/run/mariadbd.pid\n"
                            "--socket=/tmp/mariadb-3307.sock\n--plugin-dir=" +
                            in.base_dir + "/lib/plugin\n--lc-messages-dir=" + in.share_dir +
                            "\n--log-error=/r/i/logs/mariadb.log\n"
                            "--lower_case_table_names=2\n--innodb_buffer_pool_size=64M\n"
                            "--max_connections=50\n--innodb_flush_log_at_trx_commit=1\n"
                            "--character-set-server=utf8mb4\n"
                            "--collation-server=utf8mb4_unicode_ci\n");

  // A line break is refused rather than escaped, and the error names the log file path rather than
  // the folder.
  inst.log_dir = "/r/i\nlogs";
  auto refused = RenderConfig(inst, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "log file path cannot be written to my.cnf: it contains a line break or NUL character");
}

TEST(MariadbBootstrap, ShareFolderAndScriptGroups) {
  testing::TempDir dir;
  std::string base = dir.Sub("base");
  EXPECT_EQ(FindShareDir(base), base + "/share");
  fs::create_directories(base + "/scripts");
  std::ofstream(base + "/scripts/mysql_system_tables.sql") << "S";
  EXPECT_EQ(FindShareDir(base), base + "/scripts");
  fs::create_directories(base + "/share/mysql");
  std::ofstream(base + "/share/mysql/mariadb_system_tables.sql") << "M";
  EXPECT_EQ(FindShareDir(base), base + "/share/mysql");

  std::string share = dir.Sub("share");
  fs::create_directories(share);
  // Preset to true so the test shows BuildBootstrapSQL sets it false when no script is found.
  bool any = true;
  EXPECT_EQ(BuildBootstrapSQL(share, &any), kPreamble);
  EXPECT_FALSE(any);

  std::ofstream(share + "/mariadb_system_tables.sql") << "";  // empty: the alias is used
  std::ofstream(share + "/mysql_system_tables.sql") << "-- g1";
  std::ofstream(share + "/mysql_system_tables_data.sql") << "-- g3\n";
  std::ofstream(share + "/maria_add_gis_sp.sql") << "-- g5";
  // Each script's text gets a newline appended even when it already ends in one ("-- g3\n" becomes
  // "-- g3\n\n"), and the scripts follow the preamble in group order.
  EXPECT_EQ(BuildBootstrapSQL(share, &any),
            std::string(kPreamble) + "-- g1\n" + "-- g3\n\n" + "-- g5\n");
  EXPECT_TRUE(any);
  // Once the _bootstrap variant of the group 5 script exists, its text appears in the output.
  std::ofstream(share + "/maria_add_gis_sp_bootstrap.sql") << "-- g5 first";
  EXPECT_NE(BuildBootstrapSQL(share, &any).find("-- g5 first\n"), std::string::npos);
}

class MariadbAdapter : public ::testing::Test, protected testing::StandInEngine {
 protected:
  MariadbAdapter() : StandInEngine("mariadb", kVersion) {}

  // A distribution with the given tool names and bootstrap scripts.
  void InstallEngine(const std::vector<std::string>& tools, bool plugin_dir = false) {
    // The share/mysql folder with its script and english/errmsg.sys is what Initialize finds as
    // the share folder and later writes as lc-messages-dir; lib/plugin is created only on request,
    // since it adds --plugin-dir.
    testing::InstallTool(FAKE_TOOL, engine_ + "/bin", tools);
    fs::create_directories(engine_ + "/share/mysql/english");
    std::ofstream(engine_ + "/share/mysql/mysql_system_tables.sql") << "-- tables";
    std::ofstream(engine_ + "/share/mysql/english/errmsg.sys") << "msgs";
    if (plugin_dir) fs::create_directories(engine_ + "/lib/plugin");
  }

  Adapter adapter_;
};

TEST_F(MariadbAdapter, EngineBinPathAcceptsBothNamesAndOneFolderDeeper) {
  // With the tool one folder deeper, the bin path is that folder's bin and the basedir written to
  // my.cnf is its parent, engine_/mariadb-x.
  testing::InstallTool(FAKE_TOOL, engine_ + "/mariadb-x/bin", {"mysqld"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_ + "/mariadb-x/bin");
  ASSERT_TRUE(adapter_.WriteConfig(inst_));
  EXPECT_NE(ReadFile(inst_.config_dir + "/my.cnf").find("basedir = " + engine_ + "/mariadb-x\n"),
            std::string::npos);
  // A mariadbd placed directly in the engine root is preferred over the deeper folder, and the
  // root itself becomes the bin path.
  testing::InstallTool(FAKE_TOOL, engine_, {"mariadbd"});
  EXPECT_EQ(*adapter_.EngineBinPath(kVersion), engine_);
}

TEST_F(MariadbAdapter, InitializeBootstrapsWithExactArguments) {
  InstallEngine({"mariadbd", "mariadb-admin"});
  // The junk must not survive: the bootstrap runs in data_dir + ".init", which starts empty, and
  // that folder then replaces the data folder.
  fs::create_directories(inst_.data_dir + "/junk");
  testing::ScopedEnv user("USER", "carol");
  ASSERT_TRUE(adapter_.Initialize(inst_));
  auto calls = CallsOf("mariadbd");
  ASSERT_EQ(calls.size(), 1u);
  std::string base = engine_;
  // The exact arguments and their order; without a plugin folder --user is the tenth and last.
  EXPECT_EQ(
      calls[0].args,
      (std::vector<std::string>{
          "--defaults-file=" + inst_.config_dir + "/my.cnf", "--tmpdir=" + inst_.run_dir + "/tmp",
          "--bootstrap", "--basedir=" + base, "--datadir=" + inst_.data_dir + ".init",
          "--log-warnings=0", "--enforce-storage-engine=", "--max_allowed_packet=8M",
          "--net_buffer_length=16K", "--user=carol"}));
  EXPECT_EQ(calls[0].env["MYSQL_HOME"], inst_.config_dir);
  std::string sql = std::string(kPreamble) + "-- tables\n";
  // The fake tool records the stdin byte count and the first line, so this shows the preamble plus
  // the one script was fed in full.
  EXPECT_EQ(calls[0].stdin_summary,
            std::to_string(sql.size()) + " CREATE DATABASE IF NOT EXISTS mysql;");
  EXPECT_EQ(calls[0].datadir_entries, 0);
  // The bootstrapped folder beside it has replaced the data folder.
  EXPECT_FALSE(fs::exists(inst_.data_dir + "/junk"));
  EXPECT_FALSE(fs::exists(inst_.data_dir + ".init"));
  // The upgrade-info file holds the version followed by "-MariaDB" and a newline.
  EXPECT_EQ(ReadFile(inst_.data_dir + "/mariadb_upgrade_info"),
            std::string(kVersion) + "-MariaDB\n");
  EXPECT_EQ(fs::status(inst_.data_dir).permissions() & fs::perms::all, fs::perms(0750));
  std::string cnf = ReadFile(inst_.config_dir + "/my.cnf");
  // After Initialize, my.cnf gains lc-messages-dir for share/mysql; with no plugin line, a blank
  // line sits between socket and it.
  EXPECT_NE(cnf.find("socket = /tmp/mariadb-" + std::to_string(port_) +
                     ".sock\n\nlc-messages-dir = " + engine_ + "/share/mysql\n"),
            std::string::npos)
      << cnf;
}

TEST_F(MariadbAdapter, PluginFolderAddsTheArgumentAndTheLine) {
  InstallEngine({"mariadbd"}, /*plugin_dir=*/true);
  // With USER and USERNAME both unset, --user falls back to root; the plugin folder adds an
  // eleventh argument just before it.
  testing::ScopedEnv user("USER", std::nullopt), name("USERNAME", std::nullopt);
  ASSERT_TRUE(adapter_.Initialize(inst_));
  auto calls = CallsOf("mariadbd");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 11u);
  EXPECT_EQ(calls[0].args[9], "--plugin-dir=" + engine_ + "/lib/plugin");
  EXPECT_EQ(calls[0].args[10], "--user=root");
  EXPECT_NE(
      ReadFile(inst_.config_dir + "/my.cnf").find("plugin-dir = " + engine_ + "/lib/plugin\n\n"),
      std::string::npos);
}

TEST_F(MariadbAdapter, BootstrapWithoutScriptsFails) {
  // Only the tool is installed, so FindShareDir falls back to engine_/share and the error names
  // that folder; neither the data folder nor its .init sibling is created, and mariadbd is never
  // run.
  testing::InstallTool(FAKE_TOOL, engine_ + "/bin", {"mariadbd"});
  auto no_sql = adapter_.Initialize(inst_);
  ASSERT_FALSE(no_sql);
  EXPECT_EQ(no_sql.error().Text(),
            "no MariaDB initialization SQL files found in " + engine_ + "/share");
  EXPECT_FALSE(fs::exists(inst_.data_dir));
  EXPECT_FALSE(fs::exists(inst_.data_dir + ".init"));
  EXPECT_TRUE(CallsOf("mariadbd").empty());
}

}  // namespace
}  // namespace velmora::mariadb
