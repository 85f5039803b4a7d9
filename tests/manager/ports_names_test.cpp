// Ports and names for new instances.

#include "manager/manager_fixture.h"
#include "ports/find.h"
#include "ports/tcp.h"
#include "support/free_port.h"

namespace velmora::manager::testing {
namespace {

// SuggestPort for a known engine scans from that engine's default, 5432 for postgresql, with
// ports::FindNextAvailable. An engine not in the registry, such as "nosuch", scans from 5000
// instead.
TEST_F(ManagerTest, SuggestPortStartsAtTheDefaultAndSkipsBookedPorts) {
  auto m = Build();
  int expect = ports::FindNextAvailable(5432);
  ASSERT_GT(expect, 0);
  EXPECT_EQ(m->SuggestPort("postgresql"), expect);
  EXPECT_EQ(m->SuggestPort("nosuch"), ports::FindNextAvailable(5000));
}

// The seeded row is only "stopped", yet its port is still withheld. The suggestion must match a
// scan from 6379 that excludes that port, so it lands above it.
TEST_F(ManagerTest, SuggestPortLeavesOutStoredInstancesOfEveryStatus) {
  int first = ports::FindNextAvailable(6379);
  ASSERT_GT(first, 0);
  Seed("r", "redis", "stopped", 0, first);
  auto m = Build();
  int got = m->SuggestPort("redis");
  EXPECT_GT(got, first);
  EXPECT_EQ(got, ports::FindNextAvailableWithExclusions(6379, {first}));
}

TEST_F(ManagerTest, ValidatePortChecksRangeThenBookingThenTheSystem) {
  auto taken = Seed("Main DB", "postgresql", "running", 0, 23457);
  auto m = Build();
  // An empty want means the port is valid; otherwise it is the exact error text. The last case
  // passes the holder's own id as the exclusion, so its port 23457 counts as free.
  struct Case {
    std::int64_t port;
    std::string exclude;
    std::string want;  // empty: valid
  } cases[] = {
      {1023, "", "port 1023 is out of valid range (1024–65535)"},
      {65536, "", "port 65536 is out of valid range (1024–65535)"},
      {0, "", "port 0 is out of valid range (1024–65535)"},
      {23457, "", "port 23457 is already assigned to \"Main DB\""},
      {23457, taken.id, ""},
  };
  for (const Case& c : cases) {
    Status s = m->ValidatePort(c.port, c.exclude);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.port << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.port;
      EXPECT_EQ(s.error().Text(), c.want);
    }
    // CheckPort is the yes/no form of ValidatePort and has to agree with it in every case.
    EXPECT_EQ(m->CheckPort(c.port, c.exclude), c.want.empty()) << c.port;
  }
  // With no exclusion given, the seeded row's port counts as booked.
  EXPECT_FALSE(m->CheckPort(23457));

  // A loopback listener on a port no row books makes only the system check fail. The listener has
  // to stay open until ValidatePort runs.
  int busy = velmora::testing::FreePort();
  auto listener = ports::ListenLoopback(busy);
  ASSERT_TRUE(listener);
  Status s = m->ValidatePort(busy, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            fmt::format("port {} is already in use by another process on your system", busy));
  int free_port = velmora::testing::FreePort();
  EXPECT_TRUE(m->ValidatePort(free_port, ""));
}

// Case-insensitive matching with trimmed spaces is shown by "postgres 17.0 " clashing with
// "Postgres 17.0". "latest" and empty versions drop the version, an unknown engine keeps its key,
// blank input becomes "Instance", and "ÉTÉ" clashing with "été" shows that case folding reaches
// past ASCII.
TEST_F(ManagerTest, NamesFollowTheSuggestionAndUniquenessRules) {
  struct Case {
    std::vector<std::string> stored;
    std::function<std::string(Manager&)> call;
    std::string want;
  } cases[] = {
      {{}, [](Manager& m) { return m.SuggestName("postgresql", "17.0"); }, "Postgres 17.0"},
      {{"postgres 17.0 "},
       [](Manager& m) { return m.SuggestName("postgresql", "17.0"); },
       "Postgres 17.0 (2)"},
      {{"Postgres 17.0", "Postgres 17.0 (2)"},
       [](Manager& m) { return m.SuggestName("postgresql", "17.0"); },
       "Postgres 17.0 (3)"},
      {{}, [](Manager& m) { return m.SuggestName("redis", "latest"); }, "Redis"},
      {{}, [](Manager& m) { return m.SuggestName("mysql", ""); }, "MySQL"},
      {{}, [](Manager& m) { return m.SuggestName("mariadb", "11.4"); }, "MariaDB 11.4"},
      {{}, [](Manager& m) { return m.SuggestName("cockroach", "1.0"); }, "cockroach 1.0"},
      {{}, [](Manager& m) { return m.DisambiguateName("   "); }, "Instance"},
      {{"instance"}, [](Manager& m) { return m.DisambiguateName(""); }, "Instance (2)"},
      {{}, [](Manager& m) { return m.DisambiguateName(" Dev DB "); }, "Dev DB"},
      {{"ÉTÉ"}, [](Manager& m) { return m.DisambiguateName("été"); }, "été (2)"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The redirected data root gives each case its own store, so names seeded for one case never
    // reach the next.
    velmora::testing::TempDir root;
    velmora::testing::ScopedEnv env("VELMORA_DATA_DIR", root.Sub("r"));
    for (const std::string& n : c.stored) Seed(n, "postgresql", "stopped");
    auto m = Build();
    ASSERT_TRUE(m);
    EXPECT_EQ(c.call(*m), c.want) << "case " << i;
    ++i;
  }
}

// All of "Box" and "Box (2)" through "Box (999)" are stored, so "box" finds no free numbered
// suffix. The name then falls back to the current Unix seconds in brackets and keeps the caller's
// spelling.
TEST_F(ManagerTest, AllNinehundredNinetyEightSuffixesTakenFallsBackToTheClock) {
  std::vector<std::string> names = {"Box"};
  for (int n = 2; n <= 999; ++n) names.push_back(fmt::format("Box ({})", n));
  {
    ASSERT_TRUE(paths::EnsureDirectories());
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    int k = 0;
    for (const std::string& n : names) {
      domain::Instance inst;
      inst.id = fmt::format("10000000-0000-4000-8000-{:012d}", ++k);
      inst.name = n;
      inst.engine = "redis";
      inst.version = "1";
      inst.port = 30000 + k;
      inst.created_at = domain::Timestamp::FromUnix(1700000000);
      ASSERT_TRUE((*st)->SaveInstance(inst));
    }
    (void)(*st)->Close();
  }
  auto m = Build();
  std::string got = m->DisambiguateName("box");
  std::int64_t now = std::time(nullptr);
  ASSERT_TRUE(got.starts_with("box (")) << got;
  // Position 5 is just past "box (", and stoll stops at the closing bracket.
  std::int64_t stamp = std::stoll(got.substr(5));
  EXPECT_LE(std::abs(stamp - now), 5);
}

// The manifest's list wins for redis. This manifest has no postgresql entry, so the adapter's list
// is used, and an engine outside the registry is an error.
TEST_F(ManagerTest, VersionsComeFromTheManifestElseTheAdapter) {
  auto m = Build();
  m->SetManifest(ManifestWith("redis", {"7.2", "7.0"}));
  EXPECT_EQ(*m->AvailableVersions("redis"), (std::vector<std::string>{"7.2", "7.0"}));
  pg_->SetVersions(std::vector<std::string>{"16.4"});
  EXPECT_EQ(*m->AvailableVersions("postgresql"), (std::vector<std::string>{"16.4"}));
  auto unknown = m->AvailableVersions("cockroach");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown engine: cockroach");
}

// With no version listed anywhere, the versions unpacked earlier are the
// ones to be had; only an engine with none of either has an empty list.
TEST_F(ManagerTest, VersionsListedNowhereAreTheUnpackedOnes) {
  redis_->SetVersions(std::vector<std::string>{});
  pg_->SetVersions(std::vector<std::string>{});
  auto m = Build();
  m->SetManifest(std::make_shared<manifest::Manifest>());
  EXPECT_EQ(*m->AvailableVersions("redis"), std::vector<std::string>{});
  // Only folders named engine-version that contain bin count, and the ".extracting" one is left
  // out. The list runs newest first by numeric parts: 10.0.2, then 9.9, then 6.2.1, an order a
  // plain string sort would not give.
  for (const char* folder : {"redis-6.2.1", "redis-10.0.2", "redis-9.9", "redis-11.0.extracting"}) {
    std::filesystem::create_directories(paths::Join({paths::EnginesRoot(), folder, "bin"}));
  }
  EXPECT_EQ(*m->AvailableVersions("redis"), (std::vector<std::string>{"10.0.2", "9.9", "6.2.1"}));
  EXPECT_EQ(*m->AvailableVersions("postgresql"), std::vector<std::string>{});
}

// The port comes from the stored row, while the uri comes from the fake adapter and is built from
// the instance name. An unknown id passes the store's no-rows text through unchanged.
TEST_F(ManagerTest, ConnectionDetailsComeFromTheAdapter) {
  auto inst = Seed("cache", "redis", "stopped", 0, 24567);
  auto odd = Seed("odd", "cockroach", "stopped");
  auto m = Build();
  auto d = m->ConnectionDetails(inst.id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 24567);
  EXPECT_EQ(d->uri, "fake://cache");
  auto missing = m->ConnectionDetails("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "sql: no rows in result set");
  auto unknown = m->ConnectionDetails(odd.id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown engine: cockroach");
}

}  // namespace
}  // namespace velmora::manager::testing
