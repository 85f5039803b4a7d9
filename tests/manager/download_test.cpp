// One download per engine version; waiters share the owner's outcome.

#include <future>
#include <thread>

#include "base/quote.h"
#include "downloader/test_util.h"
#include "manager/manager_fixture.h"
#include "support/engine_sandbox.h"
#include "support/http_server.h"

namespace velmora::manager::testing {
namespace {

// With no manifest, DownloadEngine fails before anything else: no download:error event and no
// download call.
TEST_F(ManagerTest, DownloadWithoutManifestFailsQuietly) {
  auto m = Build();
  m->SetManifest(nullptr);
  Status s = m->DownloadEngine("postgresql", "17.0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "manifest not loaded; check network connection");
  EXPECT_TRUE(shell_->Events().empty());
  EXPECT_TRUE(download_->Calls().empty());
}

// DownloadEngine looks the version up as given, so "latest" is not settled and fails; the failure
// goes out as one download:error carrying engine, version and message.
TEST_F(ManagerTest, DownloadOfAnUnlistedVersionReportsTheLookupError) {
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"17.0"}));
  for (int round = 0; round < 2; ++round) {  // the key is free again at once
    // Cleared so each round's Rendered() holds only that round's event.
    shell_->Clear();
    Status s = m->DownloadEngine("postgresql", "latest");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "engine postgresql: version \"latest\" not found in manifest");
    EXPECT_EQ(Rendered(), (std::vector<std::string>{
                              "download:error [\"postgresql\",\"latest\",\"engine "
                              "postgresql: version \\\"latest\\\" not found in manifest\"]"}));
  }
  EXPECT_TRUE(download_->Calls().empty());
}

// The download gets the manifest entry's url and sha256 and the engine's folder as destination;
// its three reports become download:progress events, the second at 10 of 10 bytes, 100%.
TEST_F(ManagerTest, DownloadPassesTheEntryAndTurnsReportsIntoProgressEvents) {
  auto m = Build();
  auto manifest = ManifestWith("redis", {"7.2"});
  m->SetManifest(manifest);
  ASSERT_TRUE(m->DownloadEngine("redis", "7.2"));
  auto calls = download_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto entry = manifest->LookupPlatformEntry("redis", "7.2");
  EXPECT_EQ(calls[0].url, entry->url);
  EXPECT_EQ(calls[0].sha256, entry->sha256);
  EXPECT_EQ(calls[0].dest, paths::EnginePath("redis", "7.2"));
  auto progress = shell_->Events("download:progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1].args,
            nlohmann::ordered_json::parse(R"([{"engine":"redis","version":"7.2","bytes_done":10,)"
                                          R"("bytes_total":10,"percent":100,"phase":"downloading",)"
                                          R"("message":"Downloading 100%"}])"));
  EXPECT_EQ(shell_->Names().size(), 3u);  // no completion event of its own
}

// A served manifest whose engine keys are paths, one of them ending in a NUL
// that would cut the folder name short: the real fetch and the real
// download write nothing outside the engines folder and remove nothing,
// while the one real engine in the same document still installs.
TEST_F(ManagerTest, EngineKeysOfAServedManifestNeverBecomePaths) {
  namespace tu = downloader::testutil;
  // Only the plain "redis" key survives the fetch: path-like keys, the NUL key, "Redis" with its
  // different case and the unknown "mongodb" are dropped. Each is then refused as an unknown
  // engine, no archive is requested, and the tree outside root, victim included, is unchanged.
  const std::string archive_path = tmp_.Sub("engine.tar.gz");
  ASSERT_TRUE(tu::WriteArchive(archive_path, false, {tu::File("bin/tool", "#!/bin/sh\n", 0755)}));
  const std::string archive = tu::ReadFile(archive_path);
  velmora::testing::HttpServer server;
  server.Serve("/engine.tar.gz", {.body = archive, .content_type = "application/gzip"});
  const nlohmann::json entry = {
      {"versions",
       {{{"version", "1.0"},
         {"platforms",
          {{manifest::CurrentPlatform(),
            {{"url", server.URL("/engine.tar.gz")}, {"sha256", tu::Sha256Hex(archive)}}}}}}}}};
  // With the data root at TMP/root, these name TMP/esc-1.0, TMP/victim and
  // the engines folder itself.
  const std::vector<std::string> hostile = {
      "x/../../../esc", std::string("../../victim\0", 13), "..", "Redis", "redis/../..", "mongodb"};
  nlohmann::json doc = {{"version", 1}, {"engines", {{"redis", entry}}}};
  for (const std::string& key : hostile) doc["engines"][key] = entry;
  server.Serve("/manifest.json", {.body = doc.dump()});
  tu::WriteFile(tmp_.Sub("victim"), "keep me");
  // Snapshot of the temp folder with root excluded, so engine installs under root do not count.
  const auto outside = [&] { return tu::Snapshot(tmp_.path(), {tmp_.path() / "root"}); };
  const auto before = outside();

  velmora::testing::ScopedEnv url("VELMORA_MANIFEST_URL", server.URL("/manifest.json"));
  Options o = MakeOptions();
  o.fetch_manifest = nullptr;  // the real fetch
  o.download = nullptr;        // the real download
  auto made = New(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  Manager& m = **made;
  m.WaitForBackgroundTasks();
  // The real fetch runs once, during construction.
  ASSERT_EQ(server.Requests("/manifest.json").size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, _] : m.CurrentManifest()->engines) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"redis"}));

  for (const std::string& key : hostile) {
    Status s = m.DownloadEngine(key, "1.0");
    ASSERT_FALSE(s) << key;
    EXPECT_EQ(s.error().Text(), "unknown engine " + Quote(key));
  }
  EXPECT_TRUE(server.Requests("/engine.tar.gz").empty());
  EXPECT_EQ(outside(), before);
  EXPECT_EQ(tu::ReadFile(tmp_.Sub("victim")), "keep me");

  // The same entry under "redis" downloads and unpacks bin/tool into its engine folder, still
  // touching nothing outside root.
  ASSERT_TRUE(m.DownloadEngine("redis", "1.0"));
  EXPECT_TRUE(
      std::filesystem::exists(paths::Join({paths::EnginePath("redis", "1.0"), "bin/tool"})));
  EXPECT_EQ(outside(), before);
}

struct ConcurrentCase {
  const char* label;
  bool fails;
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.label; }

class ConcurrentDownload : public ManagerTest,
                           public ::testing::WithParamInterface<ConcurrentCase> {};

// A second caller for postgresql 17.0 joins the held download rather than starting its own, while
// 16.4 downloads alongside: two calls in all. Both 17.0 callers get the same outcome and error
// text, and only the owner's three progress events and at most one download:error are sent.
TEST_P(ConcurrentDownload, SameKeySharesOneDownloadAndItsOutcome) {
  auto m = Build();
  m->SetManifest(ManifestWith("postgresql", {"17.0", "16.4"}));
  if (GetParam().fails)
    download_->SetResult(Fail(Error("integrity check failed: SHA256 mismatch")));
  download_->Hold();
  auto first =
      std::async(std::launch::async, [&] { return m->DownloadEngine("postgresql", "17.0"); });
  ASSERT_TRUE(download_->WaitStarted(1));
  auto second =
      std::async(std::launch::async, [&] { return m->DownloadEngine("postgresql", "17.0"); });
  auto other =
      std::async(std::launch::async, [&] { return m->DownloadEngine("postgresql", "16.4"); });
  ASSERT_TRUE(download_->WaitStarted(2));  // the other version runs alongside
  // Released only once the second caller waits on the first's download.
  ASSERT_TRUE(velmora::testing::WaitUntil([&] { return m->Work().downloads_joined == 1; },
                                          std::chrono::seconds(30)));
  download_->Release();
  // get() waits for each caller's thread to return.
  Status a = first.get(), b = second.get(), c = other.get();
  EXPECT_EQ(download_->Calls().size(), 2u);
  EXPECT_EQ(a.has_value(), !GetParam().fails);
  EXPECT_EQ(b.has_value(), a.has_value());
  if (!a) {
    EXPECT_EQ(b.error().Text(), a.error().Text());
  }
  // Counts progress for 17.0 only, since the 16.4 download reports too.
  int progress_17 = 0;
  for (const auto& e : shell_->Events("download:progress"))
    progress_17 += e.args[0]["version"] == "17.0";
  EXPECT_EQ(progress_17, 3);  // one series, from the owner only
  int errors_17 = 0;
  for (const auto& e : shell_->Events("download:error")) errors_17 += e.args[1] == "17.0";
  EXPECT_EQ(errors_17, GetParam().fails ? 1 : 0);
  (void)c;

  // After the outcome the key is idle: a new call downloads again.
  download_->SetResult(Ok());
  // A third download call shows the finished key was cleared, after success and failure alike.
  ASSERT_TRUE(m->DownloadEngine("postgresql", "17.0"));
  EXPECT_EQ(download_->Calls().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ConcurrentDownload,
                         ::testing::Values(ConcurrentCase{"success", false},
                                           ConcurrentCase{"failure", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velmora::manager::testing
