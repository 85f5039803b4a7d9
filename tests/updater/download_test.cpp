/*
 * Tests DownloadUpdate against a local raw HTTP server that serves a manifest announcing version
 * 0.3.0 and a package handler each test picks. The fixture keeps the manifest text and the package
 * handler behind one mutex, because the server's handler reads them while the test thread may
 * change them. Each test plants files in the updates directory if it needs them, calls
 * DownloadUpdate with a current version and a progress callback, and then checks three things: the
 * returned result, the recorded progress phases, and the requests the server saw. Together the
 * tests cover resuming with Range, refused or misplaced partial answers, digest checks, reuse of a
 * finished package, pacing, timeouts, URL schemes and file-type checks on the partial file.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "paths/paths.h"
#include "raw_http_server.h"
#include "support/planted_files.h"
#include "updater/download.h"
#include "updater_fixture.h"

namespace velmora::updater {
namespace {

using test_http::RawHttpServer;
using test_http::RawReply;
using test_http::RawRequest;
using ::testing::StartsWith;

// The only path the package handler answers; any other path except the manifest gets a 404.
constexpr char kPackagePath[] = "/releases/Velmora-0.3.0-linux.tar.gz";

// Builds deterministic lowercase text whose letter depends on both i and i/13, so a splice at the
// wrong offset changes the bytes. For example, i=0 gives 'a', i=1 gives 'h', and i=13 gives
// (91+1)%26=14, which is 'o'.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Records every published record the callback receives.
struct Recorder {
  // Serialises appends from the callback with reads through Phases.
  std::mutex mu;
  std::vector<UpdateProgress> records;
  // The lambda captures this, so the Recorder must outlive every call of the returned callback.
  ProgressCallback Callback() {
    return [this](const UpdateProgress& p) {
      std::lock_guard lock(mu);
      records.push_back(p);
    };
  }
  // Copies the phases under the lock; index k here matches records[k].
  std::vector<std::string> Phases() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.phase);
    return out;
  }
};

// A distribution: the manifest at /manifest.json announcing 0.3.0 with the
// package at kPackagePath, served by `package` (a handler the test picks).
class DownloadTest : public UpdaterTest {
 protected:
  // The server handler runs on the server's threads. The manifest is copied under the lock, and
  // the package handler is copied out and then called with the lock released, so slow or delayed
  // replies never block Announce or Package.
  DownloadTest()
      : server_([this](const RawRequest& req) {
          if (req.path == "/manifest.json") {
            RawReply r;
            std::lock_guard lock(mu_);
            r.body = manifest_;
            return r;
          }
          std::function<RawReply(const RawRequest&)> h;
          {
            std::lock_guard lock(mu_);
            h = package_;
          }
          // A null package handler, as set by Package(nullptr), falls through to the 404 below.
          if (req.path == kPackagePath && h) return h(req);
          RawReply nf;
          nf.status = 404;
          return nf;
        }) {
    // Only the first manifest URL is live; FailedCheckIsAnErrorRecord replaces it with a dead one
    // as well.
    manifest::SetManifestURLsForTesting(server_.URL("/manifest.json"), DeadURL());
    final_path_ = paths::UpdatesRoot() + "/Velmora-0.3.0-linux.tar.gz";
    // The partial file is the final name plus ".download"; tests plant and inspect both paths.
    partial_path_ = final_path_ + ".download";
  }

  // An empty sha256 announces a package with no digest, which several tests use to skip
  // verification.
  void Announce(const std::string& sha256, const std::string& path = kPackagePath) {
    std::lock_guard lock(mu_);
    manifest_ = ManifestJSON("0.3.0", server_.URL(path), sha256);
  }
  void Package(std::function<RawReply(const RawRequest&)> h) {
    std::lock_guard lock(mu_);
    package_ = std::move(h);
  }
  // Serves `content` honouring single "bytes=N-" ranges.
  static std::function<RawReply(const RawRequest&)> Honouring(const std::string& content) {
    return [content](const RawRequest& req) {
      RawReply r;
      std::string range = req.Header("range");
      if (range.starts_with("bytes=")) {
        // stoul reads the digits after "bytes=" and stops at '-', so "bytes=1000-" gives 1000.
        size_t from = std::stoul(range.substr(6));
        // An offset at or past the end is refused. For example, a 4000-byte partial file of
        // 4000-byte content asks for bytes=4000- and gets 416.
        if (from >= content.size()) {
          r.status = 416;
          return r;
        }
        r.status = 206;
        r.body = content.substr(from);
        // For 5000 bytes asked from 1000, this gives "bytes 1000-4999/5000" with a 4000-byte body.
        r.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                           std::to_string(content.size() - 1) + "/" +
                                           std::to_string(content.size())}};
        return r;
      }
      // Without a Range header the whole content is sent with the reply's default status.
      r.body = content;
      return r;
    };
  }
  // Leaves out the manifest fetches, so the counts below are package transfers only.
  std::vector<RawRequest> PackageRequests() {
    std::vector<RawRequest> out;
    for (const RawRequest& r : server_.Requests()) {
      if (r.path == kPackagePath) out.push_back(r);
    }
    return out;
  }
  // Creates the updates directory so a test can plant a partial or final file before downloading.
  static void MakeUpdatesDir() { ASSERT_TRUE(paths::EnsureDirectories()); }

  // Guards manifest_ and package_, which the server threads read and the test thread writes.
  std::mutex mu_;
  std::string manifest_;
  std::function<RawReply(const RawRequest&)> package_;
  // Declared after mu_, manifest_ and package_, so those exist before the server can call its
  // handler. It is destroyed before them.
  RawHttpServer server_;
  std::string final_path_, partial_path_;
};

TEST_F(DownloadTest, FreshDownloadVerifiesAndRenames) {
  const std::string content = Content(300000);
  Announce(Sha256Of(content, data_));
  Package(Honouring(content));
  Recorder rec;

  // The current version "0.2.1-beta" is older than the announced 0.3.0, so an update is due.
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_FALSE(res.error) << res.error->Text();
  ASSERT_TRUE(res.progress);
  EXPECT_EQ(res.progress->phase, "ready");
  EXPECT_EQ(res.progress->downloaded, 300000);
  EXPECT_EQ(res.progress->total, 300000);
  EXPECT_EQ(res.progress->percent, 100);
  EXPECT_EQ(res.progress->target_file, final_path_);
  EXPECT_EQ(res.progress->version, "0.3.0");
  EXPECT_EQ(ReadFile(final_path_), content);
  EXPECT_FALSE(std::filesystem::exists(partial_path_));
  // The stored current progress equals the final record returned.
  EXPECT_EQ(GetCurrentProgress(), *res.progress);

  std::vector<std::string> phases = rec.Phases();
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "downloading");
  // The first record is published before any byte arrives.
  EXPECT_EQ(rec.records.front().downloaded, 0);
  EXPECT_EQ(phases[phases.size() - 2], "verifying");
  EXPECT_EQ(phases.back(), "ready");
  // The last transfer record shows every byte.
  EXPECT_EQ(rec.records[phases.size() - 3].downloaded, 300000);
  EXPECT_EQ(rec.records[phases.size() - 3].percent, 100);

  std::vector<RawRequest> reqs = PackageRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The user agent carries the version without its "-beta" suffix.
  EXPECT_EQ(reqs[0].Header("user-agent"), "VelMora/0.2.1");
  EXPECT_EQ(reqs[0].Header("x-velmora-client"), "desktop-app");
  EXPECT_EQ(reqs[0].Header("origin"), "https://velmora.dev");
  EXPECT_EQ(reqs[0].headers.count("accept"), 0u);
  // A fresh download with no partial file asks for the whole package.
  EXPECT_EQ(reqs[0].headers.count("range"), 0u);
}

TEST_F(DownloadTest, ResumesWith206) {
  const std::string content = Content(5000);
  Announce(Sha256Of(content, data_));
  Package(Honouring(content));
  MakeUpdatesDir();
  // The first 1000 correct bytes are kept, so the single request must ask for bytes=1000-.
  WriteFile(partial_path_, content.substr(0, 1000));
  Recorder rec;

  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_FALSE(res.error) << res.error->Text();
  EXPECT_EQ(ReadFile(final_path_), content);
  std::vector<RawRequest> reqs = PackageRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("range"), "bytes=1000-");
  // Every transfer record counts from the kept bytes against the full size.
  for (const UpdateProgress& p : rec.records) {
    // The opening record with zero bytes is skipped; every later one starts from the kept 1000.
    if (p.phase != "downloading" || p.downloaded == 0) continue;
    EXPECT_GE(p.downloaded, 1000);
    EXPECT_EQ(p.total, 5000);
  }
}

TEST_F(DownloadTest, ServerIgnoringRangeRestartsFromZero) {
  const std::string content = Content(5000);
  Announce(Sha256Of(content, data_));
  // This handler ignores Range and always returns the full body.
  Package([content](const RawRequest&) {
    RawReply r;
    r.body = content;
    return r;
  });
  MakeUpdatesDir();
  // The kept bytes are all 'Z', so appending the full body to them would fail the content check;
  // the file must restart from zero.
  WriteFile(partial_path_, std::string(1000, 'Z'));
  Recorder rec;

  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_FALSE(res.error) << res.error->Text();
  EXPECT_EQ(ReadFile(final_path_), content);
  ASSERT_EQ(PackageRequests().size(), 1u);
  for (const UpdateProgress& p : rec.records) {
    if (p.phase == "downloading" && p.downloaded > 0) {
      EXPECT_EQ(p.total, 5000);
    }
  }
}

TEST_F(DownloadTest, RefusedRangeIsRepeatedWithoutIt) {
  const std::string content = Content(4000);
  Announce(Sha256Of(content, data_));
  int second_status = 200;
  // second_status is captured by reference, so the change to 500 further down reaches this
  // handler.
  Package([&](const RawRequest& req) {
    RawReply r;
    if (!req.Header("range").empty()) {
      r.status = 416;
      return r;
    }
    r.status = second_status;
    if (second_status == 200) r.body = content;
    return r;
  });
  MakeUpdatesDir();

  // 416, then 200: the package comes from its first byte.
  WriteFile(partial_path_, content.substr(0, 4000));
  DownloadResult res = DownloadUpdate("0.2.1-beta", nullptr);
  ASSERT_FALSE(res.error) << res.error->Text();
  EXPECT_EQ(ReadFile(final_path_), content);
  std::vector<RawRequest> reqs = PackageRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("range"), "bytes=4000-");
  EXPECT_EQ(reqs[1].headers.count("range"), 0u);

  // 416, then 500: the texts name the 416, and the partial file is gone.
  std::filesystem::remove(final_path_);
  // Clears the state left by the first download before the second scenario.
  ResetState();
  second_status = 500;
  // Three kept bytes make the first request ranged; the refusal is followed by a 500.
  WriteFile(partial_path_, "abc");
  Recorder rec;
  res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_FALSE(res.progress);
  // The error names the 416 of the ranged request, not the 500 of the repeat.
  EXPECT_EQ(res.error->Text(), "download returned status 416");
  EXPECT_EQ(rec.records.back().phase, "error");
  EXPECT_EQ(rec.records.back().error, "Unexpected status: 416");
  // An error record carries no target file.
  EXPECT_EQ(rec.records.back().target_file, "");
  EXPECT_FALSE(std::filesystem::exists(partial_path_));
  EXPECT_EQ(GetCurrentProgress().phase, "error");
}

TEST_F(DownloadTest, PartialAnswerFromTheWrongOffsetIsNotSpliced) {
  const std::string content = Content(3000);
  Announce(Sha256Of(content, data_));
  // The handler answers any ranged request with 206 from byte 0, whatever offset was asked.
  Package([content](const RawRequest& req) {
    RawReply r;
    if (!req.Header("range").empty()) {
      r.status = 206;  // from byte 0 whatever was asked
      r.body = content;
      r.headers = {{"Content-Range", "bytes 0-2999/3000"}};
      return r;
    }
    r.body = content;
    return r;
  });
  MakeUpdatesDir();
  WriteFile(partial_path_, content.substr(0, 1000));
  DownloadResult res = DownloadUpdate("0.2.1-beta", nullptr);
  ASSERT_FALSE(res.error) << res.error->Text();
  EXPECT_EQ(ReadFile(final_path_), content);
  // The misplaced 206 is discarded and a plain second request fetches the whole package.
  EXPECT_EQ(PackageRequests().size(), 2u);
}

TEST_F(DownloadTest, NotFoundWithoutPartialFileIsOneRequest) {
  // No digest; Package(nullptr) leaves the package path on 404.
  Announce("");
  Package(nullptr);  // 404
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Text(), "download returned status 404");
  EXPECT_EQ(rec.records.back().error, "Unexpected status: 404");
  // With no partial file there is nothing to drop a Range for, so the 404 is not retried.
  EXPECT_EQ(PackageRequests().size(), 1u);
}

TEST_F(DownloadTest, EmptyPartialFileSendsNoRange) {
  const std::string content = Content(100);
  Announce(Sha256Of(content, data_));
  Package(Honouring(content));
  MakeUpdatesDir();
  // A zero-length partial file counts as nothing kept, so no bytes=0- is sent.
  WriteFile(partial_path_, "");
  ASSERT_FALSE(DownloadUpdate("0.2.1-beta", nullptr).error);
  ASSERT_EQ(PackageRequests().size(), 1u);
  EXPECT_EQ(PackageRequests()[0].headers.count("range"), 0u);
}

TEST_F(DownloadTest, DigestMismatchDeletesThePartialFile) {
  const std::string content = Content(2000);
  // Sixty-four characters match the length of a hex SHA-256 but not this content.
  const std::string wrong = std::string(64, 'A');
  Announce(wrong);
  Package(Honouring(content));
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  const std::string actual = Sha256Of(content, data_);
  EXPECT_EQ(res.error->Text(), "checksum mismatch: expected " + wrong + ", got " + actual);
  EXPECT_EQ(rec.records.back().error,
            "Integrity check failed: checksum mismatch: expected " + wrong + ", got " + actual);
  // A mismatch removes both the partial file and any final file.
  EXPECT_FALSE(std::filesystem::exists(partial_path_));
  EXPECT_FALSE(std::filesystem::exists(final_path_));
}

TEST_F(DownloadTest, UpperCaseDigestIsAccepted) {
  const std::string content = Content(2000);
  std::string sha = Sha256Of(content, data_);
  // Upper-cases the hex digest; the comparison must ignore case.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Announce(sha);
  Package(Honouring(content));
  DownloadResult res = DownloadUpdate("0.2.1-beta", nullptr);
  ASSERT_FALSE(res.error) << res.error->Text();
  EXPECT_EQ(res.progress->phase, "ready");
}

TEST_F(DownloadTest, NoDigestMeansNoVerifyingRecord) {
  const std::string content = Content(2000);
  // With no digest the flow goes from the last transfer record straight to "ready".
  Announce("");
  Package(Honouring(content));
  Recorder rec;
  ASSERT_FALSE(DownloadUpdate("0.2.1-beta", rec.Callback()).error);
  std::vector<std::string> phases = rec.Phases();
  EXPECT_THAT(phases, ::testing::Not(::testing::Contains("verifying")));
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[phases.size() - 2], "downloading");
  EXPECT_EQ(phases.back(), "ready");
}

TEST_F(DownloadTest, UpToDateGivesTheIdleRecordAndAnError) {
  Announce("");
  Recorder rec;
  // The current version equals the announced one, so no download starts and only the "idle" record
  // is published.
  DownloadResult res = DownloadUpdate("0.3.0", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Text(), "application is already up to date");
  ASSERT_TRUE(res.progress);
  EXPECT_EQ(res.progress->phase, "idle");
  EXPECT_EQ(res.progress->version, "0.3.0");
  ASSERT_EQ(rec.records.size(), 1u);
  EXPECT_EQ(rec.records[0], *res.progress);
  EXPECT_EQ(PackageRequests().size(), 0u);
}

TEST_F(DownloadTest, FailedCheckIsAnErrorRecord) {
  // Both manifest URLs are dead, so the check itself fails before any download.
  manifest::SetManifestURLsForTesting(DeadURL(), DeadURL());
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_THAT(res.error->Text(), StartsWith("unable to reach update server ("));
  ASSERT_EQ(rec.records.size(), 1u);
  EXPECT_EQ(rec.records[0].phase, "error");
  EXPECT_EQ(rec.records[0].error, "Failed to check for updates: " + res.error->Text());
}

TEST_F(DownloadTest, PackageBehindAQueryIsNotDirect) {
  {
    std::lock_guard lock(mu_);
    // Written directly because the URL points off this server; the query string keeps it from
    // counting as a direct package link.
    manifest_ = ManifestJSON("0.3.0", "https://h/Velmora.DMG?token=1", "");
  }
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(
      res.error->Text(),
      "installer package not available as direct download link: https://h/Velmora.DMG?token=1");
  EXPECT_EQ(rec.records.back().error,
            "No direct installer package available for automatic installation. Please download "
            "via browser.");
}

TEST_F(DownloadTest, CompletePackageFromAnEarlierRunIsReused) {
  const std::string content = Content(1234);
  Announce(Sha256Of(content, data_));
  Package(Honouring(content));
  MakeUpdatesDir();
  // A final file whose digest matches is reused, with one "ready" record and no request.
  WriteFile(final_path_, content);
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_FALSE(res.error);
  EXPECT_EQ(PackageRequests().size(), 0u);
  ASSERT_EQ(rec.records.size(), 1u);
  EXPECT_EQ(rec.records[0].phase, "ready");
  EXPECT_EQ(rec.records[0].downloaded, 1234);
  EXPECT_EQ(rec.records[0].total, 1234);

  // One that no longer matches is deleted and fetched anew.
  ResetState();
  // Five stale bytes fail the digest, so the file is deleted and fetched again with one request.
  WriteFile(final_path_, "stale");
  res = DownloadUpdate("0.2.1-beta", nullptr);
  ASSERT_FALSE(res.error);
  EXPECT_EQ(PackageRequests().size(), 1u);
  EXPECT_EQ(ReadFile(final_path_), content);
}

TEST_F(DownloadTest, TwoRequestsAtOnceMakeOneTransfer) {
  const std::string content = Content(200000);
  Announce(Sha256Of(content, data_));
  Package([content](const RawRequest&) {
    RawReply r;
    r.body = content;
    // Ten 20000-byte pieces at 30 ms each take about 300 ms, long enough for the two calls to
    // overlap.
    r.piece = 20000;
    r.piece_delay = std::chrono::milliseconds(30);
    return r;
  });
  Recorder a, b;
  DownloadResult ra, rb;
  std::thread ta([&] { ra = DownloadUpdate("0.2.1-beta", a.Callback()); });
  std::thread tb([&] { rb = DownloadUpdate("0.2.1-beta", b.Callback()); });
  ta.join();
  tb.join();
  ASSERT_FALSE(ra.error);
  ASSERT_FALSE(rb.error);
  EXPECT_EQ(PackageRequests().size(), 1u);
  EXPECT_EQ(ra.progress->phase, "ready");
  EXPECT_EQ(rb.progress->phase, "ready");
  // One of them transferred, the other only found the finished package.
  const bool a_reused = a.records.size() == 1;
  const bool b_reused = b.records.size() == 1;
  EXPECT_NE(a_reused, b_reused);
}

TEST_F(DownloadTest, UndeclaredLengthKeepsPercentAtZero) {
  const std::string content = Content(100000);
  Announce("");
  Package([content](const RawRequest&) {
    RawReply r;
    r.body = content;
    // Without a declared length the total is unknown during the transfer, so total and percent
    // stay at 0 until the final record fills them in.
    r.content_length = false;
    r.piece = 10000;
    r.piece_delay = std::chrono::milliseconds(40);
    return r;
  });
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_FALSE(res.error) << res.error->Text();
  for (const UpdateProgress& p : rec.records) {
    if (p.phase == "downloading") {
      EXPECT_EQ(p.percent, 0);
      EXPECT_EQ(p.total, 0);
    }
  }
  EXPECT_EQ(res.progress->total, 100000);
  EXPECT_EQ(res.progress->downloaded, 100000);
}

TEST_F(DownloadTest, ProgressIsPaced) {
  const std::string content = Content(64 * 1024 * 20);
  Announce("");
  Package([content](const RawRequest&) {
    RawReply r;
    r.body = content;
    // 1310720 bytes in 40 pieces of 32 KiB at 20 ms each.
    r.piece = 32 * 1024;
    r.piece_delay = std::chrono::milliseconds(20);  // about 0.8 s in all
    return r;
  });
  std::vector<std::chrono::steady_clock::time_point> at;
  std::vector<UpdateProgress> recs;
  auto started = std::chrono::steady_clock::now();
  DownloadResult res = DownloadUpdate("0.2.1-beta", [&](const UpdateProgress& p) {
    at.push_back(std::chrono::steady_clock::now());
    recs.push_back(p);
  });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(res.error);
  // The first record, paced ones at least 120 ms apart, the closing one, ready.
  ASSERT_GE(recs.size(), 4u);
  // Counts every transfer record but one: all records except "ready", less one.
  size_t transfer = recs.size() - 2;
  // Checks each gap from record 1 onward, skipping the gap after the first record and the gaps
  // into the closing record and "ready". For example, with 8 records it checks gaps 1-2 through
  // 4-5.
  for (size_t i = 1; i + 3 < recs.size(); ++i) {
    EXPECT_GE(at[i + 1] - at[i], std::chrono::milliseconds(115)) << i;
  }
  EXPECT_GE(transfer, 3u);
  // Pacing caps the count. With about 800 ms elapsed, 800/120 rounds down to 6, so at most 8
  // records are allowed.
  EXPECT_LE(transfer, static_cast<size_t>(took / std::chrono::milliseconds(120)) + 2);
  EXPECT_EQ(recs[recs.size() - 2].downloaded, static_cast<int64_t>(content.size()));
}

TEST_F(DownloadTest, StalledTransferFailsAndLaterResumes) {
  // The second timeout of 1000 ms is the one the "no data received for 1 s" text reports.
  SetDownloadTimeoutsForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
  const std::string content = Content(50000);
  Announce(Sha256Of(content, data_));
  bool stall = true;
  Package([&](const RawRequest& req) {
    // Reuses the range handling, then optionally stalls after 20000 bytes; stall is captured by
    // reference.
    RawReply r = Honouring(content)(req);
    if (stall) r.stall_after = 20000;
    return r;
  });
  Recorder rec;
  auto t0 = std::chrono::steady_clock::now();
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(8000));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Text(), "no data received for 1 s");
  EXPECT_EQ(rec.records.back().error, "no data received for 1 s");
  // The bytes received before the stall stay in the partial file for the next run.
  EXPECT_EQ(std::filesystem::file_size(partial_path_), 20000u);

  stall = false;
  res = DownloadUpdate("0.2.1-beta", nullptr);
  ASSERT_FALSE(res.error) << res.error->Text();
  EXPECT_EQ(ReadFile(final_path_), content);
  // The later run resumes from the 20000 kept bytes.
  EXPECT_EQ(PackageRequests().back().Header("range"), "bytes=20000-");
}

TEST_F(DownloadTest, SilentServerIsNoResponse) {
  SetDownloadTimeoutsForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
  Announce("");
  Package([](const RawRequest&) {
    RawReply r;
    // A 20 s delay before any reply exceeds the 1 s limit; the record carries the "Download
    // failed: " prefix.
    r.delay = std::chrono::milliseconds(20000);
    return r;
  });
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(rec.records.back().error, "Download failed: no data received for 1 s");
}

TEST_F(DownloadTest, OnlyHttpAndHttpsAreFetched) {
  const std::string secret = data_.Sub("secret.tar.gz");
  WriteFile(secret, "secret");
  {
    std::lock_guard lock(mu_);
    // A file URL is not fetched, whether announced directly or, below, reached through a 302
    // redirect.
    manifest_ = ManifestJSON("0.3.0", "file://" + secret, "");
  }
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_THAT(rec.records.back().error, StartsWith("Download failed: "));

  RawReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "file://" + secret}};
  Announce("");
  Package([moved](const RawRequest&) { return moved; });
  res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_THAT(rec.records.back().error, StartsWith("Download failed: "));
  EXPECT_FALSE(std::filesystem::exists(final_path_));
}

TEST_F(DownloadTest, FailedRenameIsFinalizeError) {
  const std::string content = Content(1000);
  Announce(Sha256Of(content, data_));
  Package(Honouring(content));
  MakeUpdatesDir();
  // A non-empty folder at the final path cannot be replaced by the file.
  std::filesystem::create_directories(final_path_ + "/x");
  Recorder rec;
  DownloadResult res = DownloadUpdate("0.2.1-beta", rec.Callback());
  ASSERT_TRUE(res.error);
  EXPECT_THAT(rec.records.back().error, StartsWith("Finalize download: rename "));
  EXPECT_TRUE(std::filesystem::exists(partial_path_));
}

// The partial file is the app's own: a FIFO, a link or a folder in its place
// stops the download at once with an error naming it, and nothing is
// written through the link.
TEST_F(DownloadTest, PartialFileThatIsNotARegularFileStopsTheDownload) {
  using velmora::testing::Planted;
  const std::string content = Content(5000);
  Announce(Sha256Of(content, data_));
  Package(Honouring(content));
  MakeUpdatesDir();
  // Each kind starts from reset state with the partial path cleared before planting.
  for (Planted what : {Planted::kFifo, Planted::kLinkToFile, Planted::kFolder}) {
    SCOPED_TRACE(velmora::testing::PlantedName(what));
    ResetState();
    std::filesystem::remove_all(partial_path_);
    // Plant returns an empty string when planting succeeds.
    ASSERT_EQ(velmora::testing::Plant(what, partial_path_, "elsewhere"), "");
    Recorder rec;
    DownloadResult res;
    // Bounds the call to 10 s; opening a FIFO for writing can block while nothing reads it.
    velmora::testing::CallWithin(
        std::chrono::seconds(10), [&] { res = DownloadUpdate("0.2.1-beta", rec.Callback()); },
        {partial_path_});
    ASSERT_TRUE(res.error);
    const std::string why = what == Planted::kFolder ? "is a directory" : "not a regular file";
    EXPECT_EQ(res.error->Text(), "open " + partial_path_ + ": " + why);
    ASSERT_FALSE(rec.records.empty());
    EXPECT_EQ(rec.records.back().error, res.error->Text());
    if (what == Planted::kLinkToFile) {
      EXPECT_TRUE(std::filesystem::is_symlink(partial_path_));
      // The link and the file it points to are left untouched.
      EXPECT_EQ(ReadFile(partial_path_ + ".target"), "elsewhere");
    }
    EXPECT_FALSE(std::filesystem::exists(final_path_));
  }
}

TEST(UpdateProgressJSON, KeysAndOmissions) {
  UpdateProgress p;
  // ordered_json keeps declaration order; error, target_file and version are left out while empty,
  // and percent serialises as a floating value.
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(), R"({"phase":"idle","downloaded":0,"total":0,"percent":0.0})");
  p.error = "e";
  p.target_file = "/t";
  p.version = "1";
  j = p;
  EXPECT_EQ(j.dump(), R"({"phase":"idle","downloaded":0,"total":0,"percent":0.0,"error":"e",)"
                      R"("target_file":"/t","version":"1"})");
}

}  // namespace
}  // namespace velmora::updater
