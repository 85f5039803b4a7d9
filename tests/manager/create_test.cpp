// Creating an instance: settling engine, version, name and port, the saved
// record, and the events of the background set-up.

#include <latch>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "manager/manager_fixture.h"
#include "support/engine_sandbox.h"
#include "ports/tcp.h"
#include "support/free_port.h"

namespace velmora::manager::testing {
namespace {

// True once any download:complete is recorded, for any instance, or an instance:error names id;
// with several creates under way the first completion ends the wait. The result is WaitUntil's
// own.
bool WaitSetupEnd(RecordingShell& shell, const std::string& id) {
  return shell.WaitUntil([&](const std::vector<RecordedEvent>& events) {
    for (const auto& e : events) {
      if (e.name == "download:complete") return true;
      if (e.name == "instance:error" && e.args[0] == id) return true;
    }
    return false;
  });
}

// "latest" settles on 17.0 of {17.0, 16.4}, and the default name is "Postgres " plus that version.
// CreateInstance returns with the row still "downloading"; only the background set-up moves it to
// "stopped".
TEST_F(ManagerTest, CreateSettlesLatestNameAndPortAndReturnsAtOnce) {
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"17.0", "16.4"}));
  int free_port = velmora::testing::FreePort();
  auto created = m->CreateInstance({"", "postgresql", "latest", free_port});
  ASSERT_TRUE(created) << created.error().Text();
  const domain::Instance& inst = *created;
  // The id must be a lowercase version-4 UUID: 4 as the version digit and 8, 9, a or b as the
  // variant digit.
  EXPECT_TRUE(std::regex_match(
      inst.id,
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(inst.version, "17.0");
  EXPECT_EQ(inst.name, "Postgres 17.0");
  EXPECT_EQ(inst.port, free_port);
  EXPECT_EQ(inst.status, "downloading");
  EXPECT_EQ(inst.pid, 0);
  const std::string dir = paths::InstancePath(inst.id);
  EXPECT_EQ(inst.data_dir, dir + "/data");
  EXPECT_EQ(inst.config_dir, dir + "/config");
  EXPECT_EQ(inst.log_dir, dir + "/logs");
  EXPECT_EQ(inst.run_dir, dir + "/run");
  // The config, logs and run folders exist on return, but data is not created before
  // CreateInstance returns.
  for (const char* sub : {"/config", "/logs", "/run"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir + sub)) << sub;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/data"));
  ASSERT_TRUE(WaitSetupEnd(*shell_, inst.id));
  m->WaitForBackgroundTasks();
  EXPECT_EQ(Get(*m, inst.id).status, "stopped");
}

// An engine reported installed skips the download: one "initializing" progress at 100% with zero
// bytes, then "stopped", then download:complete, with Initialize run once.
TEST_F(ManagerTest, CreateWithTheEngineInstalledInitialisesWithoutDownloading) {
  auto m = Build();
  m->SetManifest(ManifestWith("redis", {"7.2"}));
  auto created = m->CreateInstance({"cache", "redis", "7.2", 0});
  ASSERT_TRUE(created);
  m->WaitForBackgroundTasks();
  const std::string& id = created->id;
  EXPECT_EQ(
      Rendered(),
      (std::vector<std::string>{
          R"(download:progress [{"engine":"redis","version":"7.2","bytes_done":0,"bytes_total":0,"percent":100,"phase":"initializing","message":"Initializing database..."}])",
          "instance:status [\"" + id + "\",\"stopped\"]", R"(download:complete ["redis","7.2"])"}));
  EXPECT_TRUE(download_->Calls().empty());
  EXPECT_EQ(redis_->Calls("Initialize"), 1);
}

// An empty version settles like "latest". The first three progress events come from the download,
// the fourth is the initializing phase, and the download runs once.
TEST_F(ManagerTest, CreateDownloadsAMissingEngineFirst) {
  pg_->SetInstalled(false);
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"17.0"}));
  auto created = m->CreateInstance({"x", "postgresql", "", 0});
  ASSERT_TRUE(created);
  m->WaitForBackgroundTasks();
  std::vector<std::string> names = shell_->Names();
  EXPECT_EQ(names, (std::vector<std::string>{"download:progress", "download:progress",
                                             "download:progress", "download:progress",
                                             "instance:status", "download:complete"}));
  EXPECT_EQ(shell_->Events("download:progress")[3].args[0]["phase"], "initializing");
  EXPECT_EQ(download_->Calls().size(), 1u);
}

// A version that is neither listed for this platform nor unpacked would
// only make a row that fails its set-up: the create is refused at once and
// leaves nothing behind.
TEST_F(ManagerTest, CreateRefusesAVersionThatCannotBeHad) {
  // Every adapter reports not installed and fails to list versions, so only the manifest can offer
  // one. MySQL and MariaDB are absent from it; redis 7.0.1 and 7.2.0 do not match the listed 7.2
  // exactly; postgresql 17.0 is listed only under another platform key.
  for (auto& r : {pg_, redis_, mysql_, mariadb_}) {
    r->SetInstalled(false);
    r->SetVersions(Fail(Error("manifest fetch: request failed: refused")));
  }
  auto m = Build();
  auto listed = std::make_shared<manifest::Manifest>(*ManifestWith("redis", {"7.2"}));
  manifest::VersionEntry elsewhere;
  elsewhere.version = "17.0";
  elsewhere.platforms["plan9-mips"] = manifest::PlatformEntry{"http://127.0.0.1:1/x", "s", "", ""};
  listed->engines["postgresql"].versions.push_back(elsewhere);
  m->SetManifest(listed);
  const struct {
    CreateInstanceRequest req;
    std::string want;
  } cases[] = {
      {{"", "mysql", "latest", 0}, "no version of MySQL is available"},
      {{"", "mariadb", "", 0}, "no version of MariaDB is available"},
      {{"x", "redis", "7.0.1", 0}, "Redis 7.0.1 is not available"},
      {{"x", "redis", "7.2.0", 0}, "Redis 7.2.0 is not available"},
      // Listed, but only for another platform.
      {{"x", "postgresql", "17.0", 0}, "PostgreSQL 17.0 is not available"},
      {{"", "postgresql", "latest", 0}, "no version of PostgreSQL is available"},
  };
  for (const auto& c : cases) {
    auto created = m->CreateInstance(c.req);
    ASSERT_FALSE(created) << c.want;
    EXPECT_EQ(created.error().Text(), c.want);
  }
  m->WaitForBackgroundTasks();
  // A refused create leaves no row, no instance folder, no event and no download.
  EXPECT_FALSE(m->ListInstances()->size());
  EXPECT_TRUE(std::filesystem::is_empty(paths::InstancesRoot()));
  EXPECT_TRUE(shell_->Events().empty());
  EXPECT_TRUE(download_->Calls().empty());

  // What the manifest lists for this platform can be had.
  auto redis = m->CreateInstance({"", "redis", "latest", 0});
  ASSERT_TRUE(redis) << redis.error().Text();
  EXPECT_EQ(redis->version, "7.2");
}

// An engine version already unpacked serves without any manifest: a named
// one as it is, "latest" as the newest of them.
TEST_F(ManagerTest, CreateTakesAnUnpackedVersionThatNoManifestLists) {
  // Neither adapter nor manifest lists a version, so only engine folders count. Versions compare
  // numerically: 10.0.2 beats 9.9 and 6.2.1, though "9.9" would win as a string; the .extracting
  // folder, the empty "redis-" and the postgresql folder are passed over.
  redis_->SetVersions(std::vector<std::string>{});
  auto m = Build();
  m->SetManifest(std::make_shared<manifest::Manifest>());
  for (const char* folder : {"redis-6.2.1", "redis-10.0.2", "redis-9.9", "redis-11.0.extracting",
                             "redis-", "postgresql-12.0"}) {
    std::filesystem::create_directories(paths::Join({paths::EnginesRoot(), folder, "bin"}));
  }
  auto latest = m->CreateInstance({"", "redis", "latest", 0});
  ASSERT_TRUE(latest) << latest.error().Text();
  EXPECT_EQ(latest->version, "10.0.2");
  EXPECT_EQ(latest->name, "Redis 10.0.2");
  auto named = m->CreateInstance({"", "redis", "6.2.1", 0});
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->version, "6.2.1");
  m->WaitForBackgroundTasks();
  EXPECT_TRUE(download_->Calls().empty());
  // Set-up reaches "stopped" with no download at all.
  EXPECT_EQ(Get(*m, latest->id).status, "stopped");
}

// A failed Initialize is reported once, with the "Initialize failed: " prefix, and leaves the row
// in "error"; a status event comes between the progress and the error.
TEST_F(ManagerTest, CreateReportsAFailedInitialisation) {
  redis_->SetInitResult(Fail(Error("mkdir /x: permission denied")));
  auto m = Build();
  m->SetManifest(ManifestWith("redis", {"7.2"}));
  auto created = m->CreateInstance({"c", "redis", "7.2", 0});
  ASSERT_TRUE(created);
  m->WaitForBackgroundTasks();
  auto errors = shell_->Events("instance:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].args[1], "Initialize failed: mkdir /x: permission denied");
  EXPECT_EQ(shell_->Names(),
            (std::vector<std::string>{"download:progress", "instance:status", "instance:error"}));
  EXPECT_EQ(Get(*m, created->id).status, "error");
}

// download_ is held so the first set-up's download stays open; waiting for downloads_joined == 1
// before Release ensures the second set-up joined it instead of arriving after it ended. Each
// set-up still sends its own download:complete.
TEST_F(ManagerTest, TwoCreatesForOneMissingVersionShareOneDownload) {
  redis_->SetInstalled(false);
  auto m = Build();
  m->SetManifest(ManifestWith("redis", {"7.2"}));
  download_->Hold();
  auto a = m->CreateInstance({"a", "redis", "7.2", 0});
  auto b = m->CreateInstance({"b", "redis", "7.2", 0});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(download_->WaitStarted(1));
  // Released only once the second set-up waits on the first's download.
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return m->Work().downloads_joined == 1; },
                                          std::chrono::seconds(30)));
  download_->Release();
  m->WaitForBackgroundTasks();
  EXPECT_EQ(download_->Calls().size(), 1u);
  EXPECT_EQ(Get(*m, a->id).status, "stopped");
  EXPECT_EQ(Get(*m, b->id).status, "stopped");
  EXPECT_EQ(shell_->Events("download:complete").size(), 2u);
}

// A request CreateInstance must refuse, with the exact error text expected.
struct RefusedCase {
  const char* label;
  CreateInstanceRequest req;
  std::string want;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class CreateRefused : public ManagerTest, public ::testing::WithParamInterface<RefusedCase> {};

// The seeded "Taken" row holds port 23456 for the port_booked case; every refusal must leave the
// row count, the instances folder and the event list as they were.
TEST_P(CreateRefused, CreatesNothing) {
  Seed("Taken", "postgresql", "stopped", 0, 23456);
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"17.0"}));
  auto before = m->ListInstances();
  auto created = m->CreateInstance(GetParam().req);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), GetParam().want);
  m->WaitForBackgroundTasks();
  auto after = m->ListInstances();
  EXPECT_EQ(after->size(), before->size());
  size_t folders = 0;
  // Counts entries of any kind; zero means the refused create made no folder.
  for (auto& e : std::filesystem::directory_iterator(paths::InstancesRoot())) folders += e.exists();
  EXPECT_EQ(folders, 0u);
  EXPECT_TRUE(shell_->Events().empty());
}

// Names are checked for line breaks, NUL and a 200-character limit; versions with a slash or ".."
// are invalid; ports must lie in 1024–65535 unless 0, so 1023, -1 and the int64 minimum fail; a
// booked port names its owner. The NUL case needs the length 3, or the string would end at the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Requests, CreateRefused,
    ::testing::Values(
        RefusedCase{"unknown_engine", {"x", "mongodb", "7", 0}, "unknown engine \"mongodb\""},
        RefusedCase{"line_break_in_name",
                    {"a\nport 1", "postgresql", "17.0", 0},
                    "instance name must not contain line breaks or NUL characters"},
        RefusedCase{"carriage_return_in_name",
                    {"a\rb", "postgresql", "17.0", 0},
                    "instance name must not contain line breaks or NUL characters"},
        RefusedCase{"nul_in_name",
                    {std::string("a\0b", 3), "postgresql", "17.0", 0},
                    "instance name must not contain line breaks or NUL characters"},
        RefusedCase{"name_too_long",
                    {std::string(201, 'n'), "postgresql", "17.0", 0},
                    "instance name must not be longer than 200 characters"},
        RefusedCase{"climbing_version",
                    {"x", "postgresql", "../../etc", 0},
                    "invalid version \"../../etc\""},
        RefusedCase{
            "slash_in_version", {"x", "postgresql", "17.0/x", 0}, "invalid version \"17.0/x\""},
        RefusedCase{"port_below_range",
                    {"x", "postgresql", "17.0", 1023},
                    "port 1023 is out of valid range (1024–65535)"},
        // Only 0 asks for a port to be chosen; a negative one is out of range.
        RefusedCase{"port_minus_one",
                    {"x", "postgresql", "17.0", -1},
                    "port -1 is out of valid range (1024–65535)"},
        RefusedCase{"port_lowest",
                    {"x", "postgresql", "17.0", std::numeric_limits<int64_t>::min()},
                    "port -9223372036854775808 is out of valid range (1024–65535)"},
        RefusedCase{"port_booked",
                    {"x", "postgresql", "17.0", 23456},
                    "port 23456 is already assigned to \"Taken\""}),
    [](const auto& info) { return std::string(info.param.label); });

// Twenty creates released together all get distinct ports and names. Names count up from the
// second: "Redis 7.0", then "(2)" through "(20)", nineteen suffixed plus the plain one.
TEST_F(ManagerTest, RacingCreatesGetDistinctPortsAndNames) {
  auto m = Build();
  m->SetManifest(ManifestWith("redis", {"7.0"}));
  constexpr int kCreates = 20;
  // The optional tells a thread that never stored a result apart from one that stored a failure.
  std::vector<std::optional<Result<domain::Instance>>> made(kCreates);
  std::latch go(kCreates);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) {
    threads.emplace_back([&, i] {
      // Every thread waits here until all twenty arrive, so the creates overlap.
      go.arrive_and_wait();
      made[i] = m->CreateInstance({"", "redis", "latest", 0});
    });
  }
  for (auto& t : threads) t.join();
  m->WaitForBackgroundTasks();

  std::set<int64_t> ports;
  std::set<std::string> names;
  for (const auto& r : made) {
    ASSERT_TRUE(r && *r) << (r ? r->error().Text() : "not run");
    ports.insert((*r)->port);
    names.insert((*r)->name);
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kCreates));
  EXPECT_EQ(names.size(), static_cast<size_t>(kCreates));
  EXPECT_TRUE(names.contains("Redis 7.0") && names.contains("Redis 7.0 (20)"));
}

// The name is judged as it will be stored: trimmed first, and counted in
// characters, not bytes.
TEST_F(ManagerTest, CreateJudgesTheTrimmedName) {
  // Worked cases: "Dev DB\n" stores "Dev DB"; whitespace only falls back to "Postgres 17.0"; 200
  // 'n' padded with spaces passes once trimmed; 200 é is 400 bytes in UTF-8 yet within the
  // 200-character limit.
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"17.0"}));
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\u00e9";
  const struct {
    std::string requested;
    std::string stored;
  } cases[] = {
      {"Dev DB\n", "Dev DB"},         {" \n ", "Postgres 17.0"},
      {"\r\nBilling\r\n", "Billing"}, {"  " + std::string(200, 'n') + "\n", std::string(200, 'n')},
      {accented, accented},
  };
  for (const auto& c : cases) {
    auto created = m->CreateInstance({c.requested, "postgresql", "17.0", 0});
    ASSERT_TRUE(created) << c.stored << ": " << created.error().Text();
    EXPECT_EQ(created->name, c.stored);
    // Each create's set-up finishes before the next case starts.
    m->WaitForBackgroundTasks();
  }
}

// The seeded "dev db" clashes with the trimmed "Dev DB" despite the case difference, so the new
// name takes the suffix (2).
TEST_F(ManagerTest, CreateTrimsAndDisambiguatesTheName) {
  Seed("dev db", "postgresql", "stopped");
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"17.0"}));
  auto created = m->CreateInstance({"  Dev DB \t", "postgresql", "17.0", 0});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name, "Dev DB (2)");
  m->WaitForBackgroundTasks();
}

}  // namespace
}  // namespace velmora::manager::testing
