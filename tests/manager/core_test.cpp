// Construction, the shell context, events and the background manifest fetch.

#include <atomic>
#include <new>
#include <thread>

#include "manager/manager_fixture.h"

namespace velmora::manager::testing {
namespace {

// With no shell context set, events are dropped rather than held: the start's "starting" and
// "running" never reach the shell attached afterwards, and only the stop's two status events are
// recorded.
TEST_F(ManagerTest, EventsBeforeTheShellAreDroppedNotQueued) {
  auto inst = Seed("db", "redis", "stopped");
  auto m = Build(/*with_shell=*/false);
  redis_->SetRunning(true);
  ASSERT_TRUE(m->StartInstance(inst.id));  // "starting", "running" go nowhere
  m->SetContext(shell_);
  EXPECT_TRUE(shell_->Events().empty());
  ASSERT_TRUE(m->StopInstance(inst.id));
  EXPECT_EQ(Rendered(),
            (std::vector<std::string>{"instance:status [\"" + inst.id + "\",\"stopping\"]",
                                      "instance:status [\"" + inst.id + "\",\"stopped\"]"}));
}

// Every send fails, and each failure costs one WARN line on stderr and nothing more, so the start
// still succeeds and stores "running"; two status events mean two identical lines.
TEST_F(ManagerTest, AFailingSendIsLoggedAndTheCallerCarriesOn) {
  auto inst = Seed("db", "redis", "stopped");
  auto m = Build();
  redis_->SetRunning(true);
  shell_->FailSendsWith("page is gone");
  ::testing::internal::CaptureStderr();
  Status s = m->StartInstance(inst.id);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s);
  EXPECT_EQ(Get(*m, inst.id).status, "running");
  EXPECT_EQ(err,
            "WARN: event emit panic on instance:status: page is gone\n"
            "WARN: event emit panic on instance:status: page is gone\n");
  EXPECT_EQ(shell_->Events().size(), 2u);  // both were attempted
}

// A background task that throws (here the start-up manifest fetch running
// out of memory) is logged; the manager and the program carry on with the
// embedded manifest.
TEST_F(ManagerTest, AThrowingBackgroundTaskIsLoggedAndEverythingCarriesOn) {
  Options o = MakeOptions();
  // Throws instead of returning a failed Result; New must still succeed, and the exception's
  // what() text ends up in one ERROR line.
  o.fetch_manifest = []() -> Result<manifest::Manifest> { throw std::bad_alloc(); };
  ::testing::internal::CaptureStderr();
  auto m = New(std::move(o));
  ASSERT_TRUE(m) << m.error().Text();
  (*m)->WaitForBackgroundTasks();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: background task failed: std::bad_alloc\n");
  // The fetch replaced nothing, so the redis versions are still those of the embedded
  // manifest::Default().
  EXPECT_EQ((*m)->CurrentManifest()->AvailableVersions("redis"),
            manifest::Default().AvailableVersions("redis"));
  // An empty name, "latest" and port 0 still settle against the embedded manifest; the later wait
  // lets this create's set-up finish inside the test.
  auto created = (*m)->CreateInstance({"", "redis", "latest", 0});
  EXPECT_TRUE(created) << created.error().Text();
  (*m)->WaitForBackgroundTasks();
}

// Both calls hand on the store's own results: rows oldest first, and the store's not-found text
// passed through unwrapped.
TEST_F(ManagerTest, ListAndGetAreTheStoresOwn) {
  auto a = Seed("a", "redis", "stopped");
  auto b = Seed("b", "postgresql", "stopped");
  auto m = Build();
  auto listed = m->ListInstances();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, a.id);  // oldest first
  EXPECT_EQ((*listed)[1].id, b.id);
  auto missing = m->GetInstance("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "sql: no rows in result set");
  EXPECT_TRUE(m->Close());
}

// One fetch outcome: fails returns an error; otherwise lists_engines chooses between the redis
// manifest and an empty Manifest; want_replaced is the effect the test expects.
struct FetchCase {
  const char* label;
  bool fails;
  bool lists_engines;
  bool want_replaced;
};

// Lets gtest print the label instead of the struct's raw bytes in failure messages.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.label; }

class ManifestFetch : public ManagerTest, public ::testing::WithParamInterface<FetchCase> {};

// The fetch runs exactly once at construction; neither a failure nor an empty manifest displaces
// the embedded one, and no case emits a shell event.
TEST_P(ManifestFetch, ReplacesTheEmbeddedCopyOnlyWithOneThatListsEngines) {
  const FetchCase& c = GetParam();
  Options o = MakeOptions();
  auto fetched = ManifestWith("redis", {"9.9.9"});
  // Atomic because the fetch runs on a background task while the test thread reads the count.
  std::atomic<int> calls{0};
  o.fetch_manifest = [&]() -> Result<manifest::Manifest> {
    ++calls;
    if (c.fails) return Fail(Error("manifest fetch: request failed: refused"));
    if (!c.lists_engines) return manifest::Manifest{};
    return *fetched;
  };
  auto m = New(std::move(o));
  ASSERT_TRUE(m);
  (*m)->WaitForBackgroundTasks();
  EXPECT_EQ(calls.load(), 1);
  auto now = (*m)->CurrentManifest();
  ASSERT_TRUE(now);
  if (c.want_replaced) {
    EXPECT_EQ(*now, *fetched);
  } else {
    EXPECT_EQ(*now, manifest::Default());
  }
  EXPECT_TRUE(shell_->Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ManifestFetch,
                         ::testing::Values(FetchCase{"fails", true, false, false},
                                           FetchCase{"empty", false, false, false},
                                           FetchCase{"lists_engines", false, true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The fetch blocks until release is set, so New returning proves construction does not wait for
// it; the snapshot taken meanwhile must still equal Default after the fetched manifest is in
// place.
TEST_F(ManagerTest, ConstructionDoesNotWaitForTheFetchAndReadersKeepTheirSnapshot) {
  Options o = MakeOptions();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto fetched = ManifestWith("redis", {"9.9.9"});
  o.fetch_manifest = [&]() -> Result<manifest::Manifest> {
    std::unique_lock lock(mu);
    // The predicate covers a notify sent before the wait begins, and spurious wakeups.
    cv.wait(lock, [&] { return release; });
    return *fetched;
  };
  auto m = New(std::move(o));
  ASSERT_TRUE(m);  // returned while the fetch is still blocked
  auto before = (*m)->CurrentManifest();
  EXPECT_EQ(*before, manifest::Default());
  {
    // Set under the mutex so the waiting fetch cannot check release and then miss the notify.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  (*m)->WaitForBackgroundTasks();
  EXPECT_EQ(*(*m)->CurrentManifest(), *fetched);
  EXPECT_EQ(*before, manifest::Default());  // the earlier snapshot is untouched
}

}  // namespace
}  // namespace velmora::manager::testing
