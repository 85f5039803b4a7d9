/*
 * Tests Download, which fetches an engine archive into <install>.download, checks its SHA-256
 * digest and unpacks it through <install>.extracting. It lifts a single top folder, leaves the
 * tree at the install path and reports progress through a callback. One EngineDist serves real
 * archives for the whole suite and records requests. Single tests stand up LocalServer handlers
 * that drop connections, answer ranges from the wrong offset or serve crafted archives. The tests
 * check the order of progress messages, resuming by Range, when kept bytes are dropped, each
 * failure's error text, and that nothing outside the install folder changes.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/downloader.h"
#include "engines/command.h"
#include "support/enginedist.h"
#include "support/planted_files.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace velmora::downloader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ReadFile;

// One progress report, stored by value because the phase and message arrive as string_views.
struct Reported {
  std::string phase;
  int64_t done, total;
  double percent;
  std::string message;
};

class EngineDownloadTest : public ::testing::Test {
 protected:
  // Starts one distribution server for the whole suite. A failed ASSERT here does not stop the
  // tests from running, so SetUp checks dist_ again and each test stops at once without it.
  static void SetUpTestSuite() {
    auto d = velmora::testing::EngineDist::Start();
    ASSERT_TRUE(d) << d.error().Text();
    dist_ = std::move(*d);
  }
  static void TearDownTestSuite() { dist_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(dist_);
    // Requests are cleared for each test, so counts and ranges cover only that test's downloads.
    dist_->ClearRequests();
    fs::create_directories(tmp_.path() /
                           "engines");  // the engines folder exists before any download
  }

  // Empties reports_ first, so afterwards it holds only this call's reports, in the order the
  // callback received them.
  Status Run(const std::string& url, const std::string& sha, const std::string& install) {
    reports_.clear();
    return Download(
        url, sha, install,
        [this](std::string_view phase, int64_t done, int64_t total, double percent,
               std::string_view message) {
          reports_.push_back({std::string(phase), done, total, percent, std::string(message)});
        });
  }

  // Install folders sit under tmp/engines, which SetUp creates.
  std::string Install(const std::string& name) const {
    return (tmp_.path() / "engines" / name).string();
  }

  static std::unique_ptr<velmora::testing::EngineDist> dist_;
  velmora::testing::TempDir tmp_;
  std::vector<Reported> reports_;
};
std::unique_ptr<velmora::testing::EngineDist> EngineDownloadTest::dist_;

// symlink_status does not follow links, so a dangling or planted link still counts as existing.
bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// Collapses runs of equal messages, so a stream of transfer reports with one text counts once;
// equal messages separated by others are each kept.
std::vector<std::string> Messages(const std::vector<Reported>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) {
    if (out.empty() || out.back() != r.message) out.push_back(r.message);
  }
  return out;
}

// For each engine and format, the whole pipeline runs on the distribution's real archive, and the
// unpacked server must start and print its version.
TEST_F(EngineDownloadTest, RealEnginesDownloadVerifyUnpackAndRun) {
  struct Want {
    std::string engine, format, server, version_text;
  };
  const std::vector<Want> wants = {
      {"postgresql", "tar.gz", "postgres", "postgres (PostgreSQL) 15."},
      {"mariadb", "tar.gz", "mariadbd", "Ver 10.11."},
      {"redis", "tar.gz", "redis-server", "Redis server v=7.0."},
      {"redis", "zip", "redis-server", "Redis server v=7.0."},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.engine + " " + w.format);
    const auto* a = dist_->Find(w.engine, w.format);
    ASSERT_NE(a, nullptr);
    // Each format gets its own install folder, so the zip and tar.gz of one engine never meet.
    const std::string install = Install(w.engine + "-" + a->version + "-" + w.format);
    ASSERT_TRUE(Run(a->url, a->sha256, install)) << "download failed";

    // Reports in order: start, transfer, verify, unpack, prepare.
    ASSERT_GE(reports_.size(), 5u);
    EXPECT_EQ(reports_.front().message, "Starting download...");
    EXPECT_EQ(reports_.back().message, "Preparing binaries...");
    auto messages = Messages(reports_);
    EXPECT_THAT(messages, ::testing::Contains("Downloading 100%"));
    auto verifying = std::find(messages.begin(), messages.end(), "Verifying checksum...");
    ASSERT_NE(verifying, messages.end());
    EXPECT_EQ(*(verifying + 1), "Extracting files...");
    // Transfer reports must never go backwards and must always give the archive size as total. The
    // start message is skipped because it shares the downloading phase. The last done value must
    // equal the full size.
    int64_t last_done = -1;
    for (const auto& r : reports_) {
      if (r.phase != "downloading" || r.message == "Starting download...") continue;
      EXPECT_GE(r.done, last_done);
      EXPECT_EQ(r.total, a->size);
      last_done = r.done;
    }
    EXPECT_EQ(last_done, a->size);

    // Neither the download file nor the unpack folder may be left after success.
    EXPECT_FALSE(Exists(install + ".download"));
    EXPECT_FALSE(Exists(install + ".extracting"));
    // The single top folder was lifted: bin sits at the top.
    EXPECT_FALSE(Exists(install + "/" + a->top));
    const std::string bin = install + "/bin";
    const std::string server = bin + "/" + w.server;
    struct stat st {};
    ASSERT_EQ(::stat(server.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Running the server from bin, and finding the version text in its output, shows the unpacked
    // binary works, not merely that it exists.
    auto run = engines::CombinedOutput(engines::Command(bin, server, {"--version"}));
    EXPECT_TRUE(run.Ok()) << run.output;
    EXPECT_THAT(run.output, HasSubstr(w.version_text));
  }
}

TEST_F(EngineDownloadTest, AnInstalledEngineIsLeftAloneWithoutARequest) {
  const auto* a = dist_->Find("redis");
  const std::string install = Install("redis-" + a->version);
  ASSERT_TRUE(Run(a->url, a->sha256, install));
  EXPECT_EQ(dist_->CountGets(a->url_path), 1);
  // Snapshot of the installed tree, compared after the second call to prove nothing in it changed.
  auto before = testutil::Snapshot(install);

  ASSERT_TRUE(Run(a->url, "", install));  // not even the digest is looked at
  // The second call finds the install folder filled and returns success before any report or
  // request.
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(dist_->CountGets(a->url_path), 1);
  EXPECT_EQ(testutil::Snapshot(install), before);
}

// An install folder that exists but is empty does not count as installed: the archive is fetched
// once and unpacked into it.
TEST_F(EngineDownloadTest, AnEmptyInstallFolderIsReplaced) {
  const auto* a = dist_->Find("redis");
  const std::string install = Install("redis-" + a->version);
  fs::create_directories(install);
  ASSERT_TRUE(Run(a->url, a->sha256, install));
  EXPECT_TRUE(Exists(install + "/bin/redis-server"));
  EXPECT_EQ(dist_->CountGets(a->url_path), 1);
}

TEST_F(EngineDownloadTest, AnInterruptedDownloadResumesWithARangeAndGivesTheSameTree) {
  const auto* a = dist_->Find("postgresql");
  const std::string archive = ReadFile(a->file);
  // The flaky server stops at two fifths of the archive after promising all of it.
  const size_t cut = archive.size() * 2 / 5;

  // A server that promises the whole archive and drops the connection part way.
  testutil::LocalServer flaky;
  flaky.server().Get("/pg.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        archive.size(), "application/gzip", [&](size_t offset, size_t, httplib::DataSink& sink) {
          // Returning false ends the content provider, so the response stops short of its promised
          // length.
          if (offset >= cut) return false;
          // Chunks of at most 64 KiB, never past cut.
          return sink.write(archive.data() + offset, std::min<size_t>(cut - offset, 1 << 16));
        });
  });
  flaky.Start();

  const std::string install = Install("postgresql-" + a->version);
  auto first = Run(flaky.Url("/pg.tar.gz"), a->sha256, install);
  // The failed attempt leaves no install folder but keeps exactly cut bytes in the download file
  // for the next try.
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Text(), StartsWith("download: GET " + flaky.Url("/pg.tar.gz") + ": "));
  EXPECT_FALSE(Exists(install));
  ASSERT_EQ(fs::file_size(install + ".download"), cut);

  // The retry asks the distribution, not the flaky URL. Its only request carries Range bytes=cut-,
  // and the first transfer report already counts the kept bytes.
  ASSERT_TRUE(Run(a->url, a->sha256, install));
  auto requests = dist_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(reports_[1].done, static_cast<int64_t>(cut));  // the first transfer report
  EXPECT_FALSE(Exists(install + ".download"));

  // A fresh install of the same archive gives the reference tree. More than 500 entries makes sure
  // the comparison covers a real tree.
  const std::string fresh = Install("postgresql-fresh");
  ASSERT_TRUE(Run(a->url, a->sha256, fresh));
  auto resumed_tree = testutil::Snapshot(install);
  EXPECT_GT(resumed_tree.size(), 500u);
  EXPECT_EQ(resumed_tree, testutil::Snapshot(fresh));
}

// A server that answers every range from the wrong offset (a broken cache in
// front of the distribution, say): the kept part is dropped and the archive
// comes whole with one more request, not spliced into a file that fails its
// digest.
TEST_F(EngineDownloadTest, AResumeAnsweredFromTheWrongOffsetStartsOverOnce) {
  const auto* a = dist_->Find("redis");
  const std::string archive = ReadFile(a->file);
  const size_t kept = archive.size() / 2;
  std::mutex mu;
  std::vector<std::string> ranges;
  testutil::LocalServer skewed;
  skewed.server().Get("/redis.tar.gz", [&](const httplib::Request& req, httplib::Response& res) {
    std::string range = req.get_header_value("Range");
    {
      std::lock_guard lock(mu);
      ranges.push_back(range.empty() ? "(none)" : range);
    }
    // Emptying the parsed ranges keeps the library from cutting the body again for the request's
    // range, so the handler's own offset is what goes out.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (range.empty()) {
      res.set_content(archive, "application/gzip");
      return;
    }
    // substr(6) skips "bytes=". The answer starts 100 bytes before the requested offset: a request
    // from kept gets a 206 whose Content-Range begins at kept − 100.
    const size_t from = std::stoull(range.substr(6)) - 100;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(archive.size() - 1) + "/" +
                                        std::to_string(archive.size()));
    res.set_content(archive.substr(from), "application/gzip");
  });
  skewed.Start();

  const std::string install = Install("redis-" + a->version);
  // Half the archive is placed as a kept download file before the first request.
  testutil::WriteFile(install + ".download", archive.substr(0, kept));
  auto done = Run(skewed.Url("/redis.tar.gz"), a->sha256, install);
  ASSERT_TRUE(done) << done.error().Text();
  std::lock_guard lock(mu);
  // Exactly two requests: the resume, then one plain request after the Content-Range did not
  // match. No reported done may exceed the archive size.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(kept) + "-", "(none)"}));
  EXPECT_TRUE(Exists(install + "/bin/redis-server"));
  EXPECT_FALSE(Exists(install + ".download"));
  for (const auto& r : reports_) EXPECT_LE(r.done, static_cast<int64_t>(archive.size()));
}

TEST_F(EngineDownloadTest, AKeptCompleteArchiveIsVerifiedAndUnpackedAfterA416) {
  const auto* a = dist_->Find("redis", "zip");
  const std::string install = Install("redis-" + a->version);
  fs::create_directories(fs::path(install).parent_path());
  // The download file already holds the whole zip, so the resume asks from its size. The answer to
  // that range leads straight to verifying the kept bytes, with no transfer report.
  fs::copy_file(a->file, install + ".download");
  ASSERT_TRUE(Run(a->url, a->sha256, install));
  auto requests = dist_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(a->size) + "-");
  EXPECT_TRUE(Exists(install + "/bin/redis-server"));
  auto messages = Messages(reports_);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Starting download...");
  EXPECT_EQ(messages[1], "Verifying checksum...");  // no transfer report: nothing was fetched
  EXPECT_EQ(messages[2], "Extracting files...");
  EXPECT_EQ(messages.back(), "Preparing binaries...");
  EXPECT_FALSE(Exists(install + ".download"));
}

// Each case installs to its own folder. An empty digest, a placeholder text and a wrong digest
// each fail at verifying with their own message, and leave no install, unpack or download file. An
// upper-case copy of the right digest installs, so the case of hex letters does not matter.
TEST_F(EngineDownloadTest, DigestsThatCannotVouchForTheArchiveUnpackNothing) {
  const auto* a = dist_->Find("redis");
  std::string upper = a->sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Sixty-four hex characters, the length of a SHA-256 digest, but not this archive's.
  const std::string wrong = std::string(64, 'a');
  struct Case {
    std::string name, sha, error;  // error empty: installs
  };
  const std::vector<Case> cases = {
      {"empty", "",
       "integrity check failed: no SHA-256 digest is listed for this archive; it cannot be "
       "verified"},
      {"placeholder", "placeholder-redis-7",
       "integrity check failed: the listed SHA-256 digest \"placeholder-redis-7\" is a "
       "placeholder; the "
       "archive cannot be verified"},
      {"mismatched", wrong,
       "integrity check failed: SHA256 mismatch:\n  expected: " + wrong +
           "\n  actual:   " + a->sha256},
      {"upper-case", upper, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string install = Install("redis-" + c.name);
    auto st = Run(a->url, c.sha, install);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(Exists(install + "/bin/redis-server"));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_FALSE(Exists(install));
    EXPECT_FALSE(Exists(install + ".extracting"));
    EXPECT_FALSE(Exists(install + ".download"));  // the next call starts from byte 0
    EXPECT_EQ(Messages(reports_).back(), "Verifying checksum...");
  }
}

TEST_F(EngineDownloadTest, TheUnpackerIsChosenByTheEndOfTheURL) {
  const auto* zip = dist_->Find("redis", "zip");
  // The upper-case .ZIP name is a symlink to the zip in the served folder and must still unpack as
  // zip, so the ending is matched regardless of case.
  fs::create_directories(dist_->Root() + "/upper");
  fs::create_symlink(zip->file, dist_->Root() + "/upper/REDIS.ZIP");

  const std::string upper_install = Install("redis-upper");
  ASSERT_TRUE(Run(dist_->BaseUrl() + "/upper/REDIS.ZIP", zip->sha256, upper_install));
  EXPECT_TRUE(Exists(upper_install + "/bin/redis-server"));

  const std::string query_install = Install("redis-query");
  // A query string hides the .zip ending, so the zip bytes go to the tar.gz unpacker and fail at
  // the gzip header.
  auto st = Run(zip->url + "?x=1", zip->sha256, query_install);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "extract tar.gz: gzip: invalid header");
  EXPECT_FALSE(Exists(query_install));
  EXPECT_FALSE(Exists(query_install + ".extracting"));
  EXPECT_TRUE(Exists(query_install + ".download"));  // kept for the next attempt
}

TEST_F(EngineDownloadTest, AHostileArchiveFailsCleanlyAndTouchesNothingAround) {
  // Everything beside the install folder must stay as it was.
  const fs::path around = tmp_.path();
  fs::create_directories(around / "engines");
  testutil::WriteFile((around / "outside.txt").string(), "untouched");
  const std::string archive = dist_->Root() + "/evil.tar.gz";
  // The archive holds a ../ path, a link to '.', a link below it to '..', and then a file written
  // through both links.
  ASSERT_TRUE(testutil::WriteArchive(
      archive, false,
      {testutil::File("../../outside.txt", "evil"), testutil::Link("a", "."),
       testutil::Link("a/b", ".."), testutil::File("a/b/outside.txt", "evil")}));
  const std::string install = Install("evil-1");
  // The download file and its record stay for the next attempt.
  const std::vector<fs::path> kept = {install + ".download", install + ".download.source"};
  // Everything around the install folder, except the two kept download files, must be equal
  // afterwards.
  auto before = testutil::Snapshot(around, kept);

  auto st = Run(dist_->BaseUrl() + "/evil.tar.gz", testutil::Sha256Hex(ReadFile(archive)), install);
  ASSERT_FALSE(st);
  // Extraction fails at the symlink step, and the unchanged snapshot shows no write landed
  // outside.
  EXPECT_THAT(st.error().Text(), StartsWith("extract tar.gz: symlink "));
  EXPECT_THAT(st.error().Text(), HasSubstr("refusing to go through the symbolic link"));
  EXPECT_FALSE(Exists(install));
  EXPECT_FALSE(Exists(install + ".extracting"));
  EXPECT_TRUE(Exists(install + ".download"));
  EXPECT_EQ(testutil::Snapshot(around, kept), before);
}

// The download file holds bytes of one archive. When the next attempt is
// for another one (the manifest changed in between), those bytes are dropped
// and the new archive comes whole in one request, instead of being spliced
// onto the old one's bytes into a file that fails its digest.
TEST_F(EngineDownloadTest, APartialDownloadIsResumedOnlyForTheSameArchive) {
  // Two releases of one version, big enough to be cut in the middle.
  auto make = [&](const std::string& name, uint32_t seed) {
    // 256 KiB of seeded random bytes barely compress, so the archive is large enough to cut in the
    // middle. The two seeds give two different archives of one layout.
    std::mt19937 gen(seed);
    std::string noise(256 << 10, '\0');
    for (char& ch : noise) ch = static_cast<char>(gen());
    const std::string path = (tmp_.path() / name).string();
    EXPECT_TRUE(testutil::WriteArchive(
        path, false,
        {testutil::File("pkg-1/bin/tool", name), testutil::File("pkg-1/share/noise", noise)}));
    return ReadFile(path);
  };
  const std::string first = make("first", 1), second = make("second", 2);
  const size_t cut = first.size() / 2;

  struct Served {
    std::string body;
    bool cut_short = false;  // promises the whole body, drops the connection at `cut`
  };
  std::mutex mu;
  std::map<std::string, Served> served;  // by path
  std::vector<std::string> ranges;       // of each request, "(none)" without one
  testutil::LocalServer server;
  server.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ranges.push_back(req.has_header("Range") ? req.get_header_value("Range") : "(none)");
    // A path not in the map gets a default Served with an empty body.
    Served& s = served[req.path];
    if (!s.cut_short) {
      testutil::ServeBytes(req, res, s.body);
      return;
    }
    // Only one response is cut short; later requests for the same path go through ServeBytes.
    s.cut_short = false;
    // The body is copied into a shared_ptr because the provider runs after the handler returns,
    // and the map entry may change by then.
    auto body = std::make_shared<std::string>(s.body);
    res.set_content_provider(body->size(), "application/gzip",
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= cut) return false;
                               return sink.write(body->data() + offset,
                                                 std::min<size_t>(cut - offset, 1 << 16));
                             });
  });
  server.Start();

  struct Case {
    std::string name, path;  // where the second attempt asks
    bool new_archive, resumes;
  };
  // The first attempt always cuts /a.tar.gz short, and the second asks at the case's path. Kept
  // bytes are resumed when the archive is the same, even from another URL. They are dropped when
  // the archive differs, even at the same URL.
  const std::vector<Case> cases = {
      {"same-archive", "/a.tar.gz", false, true},
      {"same-archive-from-a-mirror", "/mirror.tar.gz", false, true},
      {"new-archive-at-a-new-url", "/b.tar.gz", true, false},
      {"new-archive-at-the-same-url", "/a.tar.gz", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string install = Install("partial-" + c.name);
    {
      std::lock_guard lock(mu);
      // Resets the map so that every case starts from the same single cut-short archive.
      served = {{"/a.tar.gz", {first, true}}};
    }
    ASSERT_FALSE(Run(server.Url("/a.tar.gz"), testutil::Sha256Hex(first), install));
    ASSERT_EQ(fs::file_size(install + ".download"), cut);

    const std::string& body = c.new_archive ? second : first;
    {
      std::lock_guard lock(mu);
      served[c.path] = {body, false};
      ranges.clear();
    }
    auto st = Run(server.Url(c.path), testutil::Sha256Hex(body), install);
    ASSERT_TRUE(st) << st.error().Text();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(ranges, std::vector<std::string>{c.resumes ? "bytes=" + std::to_string(cut) + "-"
                                                           : "(none)"});
    }
    // bin/tool holds the name given to make, which tells which archive was installed.
    EXPECT_EQ(ReadFile(install + "/bin/tool"), c.new_archive ? "second" : "first");
    EXPECT_FALSE(Exists(install + ".download"));
    EXPECT_FALSE(Exists(install + ".download.source"));
  }
}

// The download file, its record and the record's temporary file are the
// downloader's alone. Whatever else stands at one of those names (a FIFO, a
// link, a folder, a huge file) is neither waited on, read whole nor written
// through: it is cleared away and the archive comes whole from its first
// byte.
TEST_F(EngineDownloadTest, WhatStandsInPlaceOfTheDownloadFilesIsClearedAway) {
  using velmora::testing::Planted;
  const auto* a = dist_->Find("redis");
  ASSERT_NE(a, nullptr);
  // Planted content shaped like a record for this same archive, a digest line and a URL line, so a
  // leftover that was read or followed would look genuine.
  const std::string kTargetText = "sha256 " + a->sha256 + "\nurl " + a->url + "\n";
  for (const std::string at : {".download", ".download.source", ".download.source.tmp"}) {
    for (Planted what : velmora::testing::AllPlanted()) {
      // A huge regular download file is bytes to resume; the digest judges those.
      if (at == ".download" && what == Planted::kHugeFile) continue;
      const std::string label = velmora::testing::PlantedName(what) + " at " + at;
      SCOPED_TRACE(label);
      // Each pair gets its own install folder, named from the planted kind's number, whether the
      // name is the file or the record, and -tmp for the record's temporary file.
      const std::string install =
          Install("planted-" + std::to_string(static_cast<int>(what)) +
                  (at == ".download" ? "-file" : "-record") + (at.ends_with(".tmp") ? "-tmp" : ""));
      const std::string planted = install + at;
      ASSERT_EQ(velmora::testing::Plant(what, planted, kTargetText), "");
      dist_->ClearRequests();
      // Peak resident size is read before and after. With ru_maxrss in KiB, the check allows less
      // than 256 MiB more, so a huge planted file cannot have been read whole.
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);

      Status st = Ok();
      // Bounded to thirty seconds, so a call stuck on the planted entry fails the test instead of
      // hanging it.
      velmora::testing::CallWithin(std::chrono::seconds(30),
                                   [&] { st = Run(a->url, a->sha256, install); }, {planted});
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(Exists(install + "/bin/redis-server"));
      auto requests = dist_->Requests();
      // One request without a Range: nothing planted was taken as bytes to resume.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].range, "");
      for (const char* left : {".download", ".download.source", ".download.source.tmp"}) {
        EXPECT_FALSE(Exists(install + left)) << left;
      }
      // A link to a file is removed itself, and its target keeps the planted text.
      if (what == Planted::kLinkToFile) {
        EXPECT_EQ(ReadFile(planted + ".target"), kTargetText);
      }
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB more at the peak";
    }
  }
}

// A record or download file that cannot be cleared away is named in the
// error, and nothing is fetched.
TEST_F(EngineDownloadTest, AFolderWithContentInPlaceOfADownloadFileIsNamed) {
  const auto* a = dist_->Find("redis");
  ASSERT_NE(a, nullptr);
  for (const std::string at : {".download", ".download.source"}) {
    SCOPED_TRACE(at);
    const std::string install = Install(at == ".download" ? "held-file" : "held-record");
    // A folder with content cannot be removed. The call stops with the remove error naming that
    // path, before any request and without creating the install folder.
    fs::create_directories(install + at + "/inside");
    dist_->ClearRequests();
    auto st = Run(a->url, a->sha256, install);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "download: remove " + install + at + ": directory not empty");
    EXPECT_TRUE(dist_->Requests().empty());
    EXPECT_FALSE(Exists(install));
  }
}

// Links are judged where they stand once the single top folder is lifted
// and the tree has moved to the install folder: one level up, a link that
// pointed into the unpack folder may point beside the install folder. Such
// an archive is refused whole.
TEST_F(EngineDownloadTest, LinksMustStayInsideTheFinalFolderAfterTheWrapperIsLifted) {
  using testutil::Dir;
  using testutil::File;
  using testutil::Link;
  struct Case {
    std::string name;
    std::vector<testutil::Entry> entries;
    std::string refused;  // "PATH -> TEXT" of the refused link; empty: installs as stored
  };
  // Puts every case's entries under a pkg-1 top folder holding bin/tool, so lifting that folder is
  // what moves the links one level up.
  auto wrapped = [](std::vector<testutil::Entry> links) {
    std::vector<testutil::Entry> all = {Dir("pkg-1/bin"), File("pkg-1/bin/tool", "tool", 0755)};
    all.insert(all.end(), links.begin(), links.end());
    return all;
  };
  const fs::path around = tmp_.path();
  for (const std::string ext : {"tar.gz", "zip"}) {
    auto install_of = [&](const std::string& name) { return Install(name + "-" + ext); };
    // Path of the unpack folder for the absolute case, used to build a link that points into it
    // while unpacking.
    const std::string unpack = install_of("absolute") + ".extracting";
    // Links ../x at the top and ../../x from bin stay inside the unpack folder but leave the
    // install folder once pkg-1 is lifted. The back link re-enters by the wrapper name, which no
    // longer exists after lifting. A sibling link, a link to the top itself and the l1–l2 loop are
    // accepted.
    const std::vector<Case> cases = {
        {"up-at-top", wrapped({Link("pkg-1/up", "../x")}), "up -> ../x"},
        {"up-from-bin", wrapped({Link("pkg-1/bin/deep", "../../x")}), "bin/deep -> ../../x"},
        {"out-and-back-in-by-the-wrapper-name",
         wrapped({Link("pkg-1/bin/back", "../../pkg-1/bin/tool")}),
         "bin/back -> ../../pkg-1/bin/tool"},
        {"sibling", wrapped({Dir("pkg-1/lib"), Link("pkg-1/lib/tool", "../bin/tool")}), ""},
        {"the-top-itself", wrapped({Link("pkg-1/bin/top", "..")}), ""},
        // Accepted while unpacking, but the unpack folder is gone once installed.
        {"absolute", wrapped({Link("pkg-1/abs", unpack + "/bin/tool")}),
         "abs -> " + unpack + "/bin/tool"},
        // Each link alone stays inside; followed one through the other, Y
        // leaves: X is the top, so X/.. is above it.
        {"chain-out",
         wrapped({Dir("pkg-1/a/b/c"), Link("pkg-1/a/b/c/X", "../../.."),
                  Link("pkg-1/a/Y", "b/c/X/..")}),
         "a/Y -> b/c/X/.."},
        {"chain-in",
         wrapped(
             {Dir("pkg-1/lib"), Link("pkg-1/lib/l1", "l2"), Link("pkg-1/lib/l2", "../bin/tool")}),
         ""},
        {"loop",
         wrapped({Dir("pkg-1/lib"), Link("pkg-1/lib/l1", "l2"), Link("pkg-1/lib/l2", "l1")}), ""},
        // The same chain without a wrapper to lift.
        {"chain-out-unwrapped",
         {File("bin/tool", "tool", 0755), Dir("a/b"), Link("a/b/X", "../.."),
          Link("a/Y", "b/X/..")},
         "a/Y -> b/X/.."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " (" + ext + ")");
      const std::string install = install_of(c.name);
      const std::string file = "links-" + c.name + "." + ext;
      ASSERT_TRUE(testutil::WriteArchive(dist_->Root() + "/" + file, ext == "zip", c.entries));
      // The download file and its record are left out of the snapshot, since they stay after an
      // unpack failure.
      const std::vector<fs::path> kept = {install + ".download", install + ".download.source"};
      auto before = testutil::Snapshot(around, kept);

      auto st = Run(dist_->BaseUrl() + "/" + file,
                    testutil::Sha256Hex(ReadFile(dist_->Root() + "/" + file)), install);
      if (c.refused.empty()) {
        ASSERT_TRUE(st) << st.error().Text();
        EXPECT_EQ(ReadFile(install + "/bin/tool"), "tool");
        for (const auto& e : c.entries) {
          if (e.kind != testutil::Entry::kSymlink) continue;
          // Accepted links keep their stored text unchanged. Their expected place drops the pkg-1/
          // prefix that lifting removes.
          const std::string lifted = e.name.starts_with("pkg-1/") ? e.name.substr(6) : e.name;
          EXPECT_EQ(fs::read_symlink(install + "/" + lifted), e.data) << e.name;
        }
        continue;
      }
      // A refused case that installs is its own failure; the error-text checks are skipped for it.
      if (st) {
        ADD_FAILURE() << "installed";
        continue;
      }
      // The error names the link at its final place in the install folder, with its stored text,
      // and says it leads outside the install folder.
      EXPECT_EQ(st.error().Text(), "extract " + ext + ": symbolic link " + install + "/" +
                                       c.refused + " leads outside " + install);
      EXPECT_FALSE(Exists(install));
      EXPECT_FALSE(Exists(install + ".extracting"));
      EXPECT_TRUE(Exists(install + ".download"));  // as after any unpacking failure
      EXPECT_EQ(testutil::Snapshot(around, kept), before);
    }
  }
}

TEST_F(EngineDownloadTest, StatusFailuresAreWrappedAsDownloadErrors) {
  const std::string install = Install("missing-1");
  const std::string url = dist_->BaseUrl() + "/binaries/none/1/linux-amd64.zip";
  // The digest is never reached, since the server answers 404 for this path.
  auto st = Run(url, std::string(64, 'a'), install);
  ASSERT_FALSE(st);
  // The 404 becomes a download error naming the status and the URL. Only the start message is
  // reported, and neither an install folder nor a download file is left.
  EXPECT_EQ(st.error().Text(), "download: binary archive not found (HTTP 404). URL: " + url);
  EXPECT_EQ(Messages(reports_), std::vector<std::string>{"Starting download..."});
  EXPECT_FALSE(Exists(install));
  EXPECT_FALSE(Exists(install + ".download"));
}

}  // namespace
}  // namespace velmora::downloader
