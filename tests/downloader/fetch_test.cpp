/*
 * Tests downloadFile against a local HTTP server whose routes each act out one server behaviour:
 * honouring ranges, ignoring or misanswering them, failing with a status code, sending a chunked
 * body, dropping or stalling the connection, writing slowly, and redirecting. A pre-routing
 * handler records each request's path and Range header, and the last request's headers, under mu_,
 * so tests can check what the downloader sent. Fetch clears and collects the progress reports as
 * (done, total) pairs. The stalling routes wait on cv_ until TearDown sets released_, so that
 * server_.Stop() is not held up by a blocked handler.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/internal.h"
#include "support/planted_files.h"
#include "support/temp_dir.h"
#include "test_util.h"
#include "version/version.h"

namespace velmora::downloader {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WriteFile;
using Report = std::pair<int64_t, int64_t>;

std::string RandomBytes(size_t n) {
  // The fixed seed makes the body the same on every run; random bytes make a wrong resume offset
  // show up as a mismatch, which repeated content could hide.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    auto record = [this](const httplib::Request& req) {
      // Handlers run on server threads, so the records are guarded by mu_.
      std::lock_guard lock(mu_);
      requests_.push_back({req.path, req.get_header_value("Range")});
      last_headers_ = req.headers;
    };
    s.set_pre_routing_handler([record](const httplib::Request& req, httplib::Response&) {
      record(req);
      // Unhandled lets routing go on to the matching Get handler once the request has been
      // recorded.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      testutil::ServeBytes(req, res, body_);
    });
    s.Get("/ignores-range", [this](const httplib::Request& req, httplib::Response& res) {
      // With the ranges cleared, httplib sends the whole body with status 200 instead of slicing
      // out what was asked.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content(body_, "application/octet-stream");
    });
    s.Get("/bad-range", [this](const httplib::Request& req, httplib::Response& res) {
      // Claims a partial answer but starts at byte 0 whatever was asked.
      const_cast<httplib::Request&>(req).ranges.clear();
      // A 206 whose Content-Range starts at 0 whatever offset was asked, so a resuming downloader
      // must notice the mismatch and start over.
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-" + std::to_string(body_.size() - 1) + "/" +
                                          std::to_string(body_.size()));
      res.set_content(body_, "application/octet-stream");
    });
    for (int code : {401, 403, 404, 416, 500, 503}) {
      s.Get("/status/" + std::to_string(code),
            [code](const httplib::Request& req, httplib::Response& res) {
              // Ranges are cleared so the short "no" body is sent as set, whatever Range came with
              // the request.
              const_cast<httplib::Request&>(req).ranges.clear();
              res.status = code;
              res.set_content("no", "text/plain");
            });
    }
    s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // No length is stated, so the downloader cannot know the
                                         // total; 50000-byte chunks send the 300000-byte body in 6
                                         // pieces.
                                         if (offset >= body_.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         size_t n = std::min<size_t>(50000, body_.size() - offset);
                                         return sink.write(body_.data() + offset, n);
                                       });
    });
    s.Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
      // States the whole length, sends half, then drops the connection.
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The stated length is 300000, but once 150000 bytes are out the
                                 // provider returns false, which makes httplib drop the
                                 // connection.
                                 if (offset >= body_.size() / 2) return false;
                                 return sink.write(body_.data() + offset,
                                                   body_.size() / 2 - offset);
                               });
    });
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Sends the first 1000 bytes, then blocks until released and
                                 // aborts, so the downloader sees the body go quiet after a start.
                                 if (offset == 0) return sink.write(body_.data(), 1000);
                                 WaitForRelease();
                                 return false;
                               });
    });
    s.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      // Blocks before any status or header goes out.
      WaitForRelease();
      res.status = 500;
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // 4096 bytes every 5 ms: 300000 bytes need 74 writes and take at
                                 // least about 370 ms.
                                 std::this_thread::sleep_for(5ms);
                                 size_t n = std::min<size_t>(4096, body_.size() - offset);
                                 return sink.write(body_.data() + offset, n);
                               });
    });
    s.Get("/redirect",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file", 302); });
    s.Get("/redirect-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/x", 302);
    });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 307); });
    server_.Start();
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }

  void WaitForRelease() {
    std::unique_lock lock(mu_);
    // The 20 s bound keeps a handler from waiting forever if it is never released.
    cv_.wait_for(lock, 20s, [this] { return released_; });
  }

  Status Fetch(const std::string& path, const Options& options = {}) {
    // Cleared per call so that each test sees only the reports of its latest fetch.
    reports_.clear();
    return downloadFile(
        server_.Url(path), target_,
        [this](int64_t done, int64_t total) {
          reports_.push_back({done, total});
        },
        options);
  }

  std::vector<std::pair<std::string, std::string>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // 300000 bytes: large enough for several progress reports and the half-way cut.
  const std::string body_ = RandomBytes(size_t{300} * 1000);
  const int64_t size_ = static_cast<int64_t>(body_.size());
  testing::TempDir tmp_;
  const std::string target_ = tmp_.Sub("engine.download");
  testutil::LocalServer server_;
  std::vector<Report> reports_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::pair<std::string, std::string>> requests_;
  httplib::Headers last_headers_;
};

TEST_F(FetchTest, FreshDownloadSendsTheDistributionHeadersAndReportsToTheEnd) {
  ASSERT_TRUE(Fetch("/file"));
  EXPECT_EQ(ReadFile(target_), body_);
  ASSERT_GE(reports_.size(), 3u);
  // The first report is (0, total); finishing repeats (total, total) as the closing report, so the
  // last two are equal.
  EXPECT_EQ(reports_.front(), Report(0, size_));
  EXPECT_EQ(reports_.back(), Report(size_, size_));
  EXPECT_EQ(reports_[reports_.size() - 2], Report(size_, size_));  // finished, then the closing one
  EXPECT_THAT(Requests(), ::testing::ElementsAre(std::pair<std::string, std::string>("/file", "")));

  // last_headers_ is written on a server thread, so it is read under the same lock.
  std::lock_guard lock(mu_);
  auto header = [&](const std::string& name) {
    EXPECT_EQ(last_headers_.count(name), 1u) << name;
    auto it = last_headers_.find(name);
    return it == last_headers_.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("User-Agent"), version::UserAgent());
  EXPECT_EQ(header("X-VelMora-Client"), "desktop-app");
  EXPECT_EQ(header("Origin"), version::WebOrigin());
  // A fresh download with no kept file asks for no range.
  EXPECT_EQ(last_headers_.count("Range"), 0u);
}

TEST_F(FetchTest, ResumesAKeptFileWithARangeRequest) {
  // 1234 kept bytes lead to "bytes=1234-", and progress starts at 1234 rather than 0.
  WriteFile(target_, body_.substr(0, 1234));
  ASSERT_TRUE(Fetch("/file"));
  EXPECT_EQ(ReadFile(target_), body_);
  EXPECT_EQ(reports_.front(), Report(1234, size_));
  EXPECT_EQ(reports_.back(), Report(size_, size_));
  EXPECT_THAT(Requests(),
              ::testing::ElementsAre(std::pair<std::string, std::string>("/file", "bytes=1234-")));
}

TEST_F(FetchTest, StartsAgainWhenTheServerIgnoresTheRangeOrAnswersAnotherOne) {
  for (const std::string path : {"/ignores-range", "/bad-range"}) {
    // Both routes answer from byte 0, so the kept 5000 bytes must be thrown away and progress
    // starts at 0 again.
    WriteFile(target_, std::string(5000, 'x'));
    ASSERT_TRUE(Fetch(path)) << path;
    EXPECT_EQ(ReadFile(target_), body_) << path;
    EXPECT_EQ(reports_.front(), Report(0, size_)) << path;
  }
}

// The download file is written only as a regular file of its own: nothing
// is written through a link in its place, and a FIFO there holds nothing up.
TEST_F(FetchTest, WritesNoFileButItsOwn) {
  using testing::Planted;
  for (Planted what : {Planted::kFifo, Planted::kLinkToFile, Planted::kLinkToDevZero}) {
    SCOPED_TRACE(testing::PlantedName(what));
    ASSERT_EQ(testing::Plant(what, target_, "kept"), "");
    Status st = Ok();
    // Opening a FIFO for writing could block, so the fetch runs under a 30 s limit; every kind of
    // planted file must fail with the same message.
    testing::CallWithin(std::chrono::seconds(30), [&] { st = Fetch("/file"); }, {target_});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), target_ + " is not a regular file");
    if (what == Planted::kLinkToFile) {
      // The file behind the link keeps its content: nothing was written through the link.
      EXPECT_EQ(ReadFile(target_ + ".target"), "kept");
      std::filesystem::remove(target_ + ".target");
    }
    std::filesystem::remove(target_);
  }
  // A link's target is not taken for bytes to resume.
  for (const auto& [path, range] : Requests()) EXPECT_EQ(range, "") << path;
}

// The kept file is already whole, so the downloader asks for "bytes=300000-"; the 416 answer is
// taken as done, the file stays and no report is made.
TEST_F(FetchTest, AKeptWholeFileIsLeftAsItIsOn416) {
  WriteFile(target_, body_);
  ASSERT_TRUE(Fetch("/file"));
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(ReadFile(target_), body_);
  EXPECT_THAT(Requests(), ::testing::ElementsAre(
                              std::pair<std::string, std::string>("/file", "bytes=300000-")));

  std::remove(target_.c_str());
  // A 416 counts as success even when no range was asked for and no file exists; none is made.
  ASSERT_TRUE(Fetch("/status/416"));  // even without a range asked for
  EXPECT_FALSE(std::filesystem::exists(target_));
}

TEST_F(FetchTest, StatusFailuresNameTheCodeAndURLAndLeaveTheFileAlone) {
  struct Case {
    int code;
    std::string error;
  };
  // 404 is reported as a missing archive, 401 and 403 as denied access, and other codes as a plain
  // server status; each message ends with the URL.
  const std::vector<Case> cases = {
      {404, "binary archive not found (HTTP 404). URL: " + server_.Url("/status/404")},
      {401, "access denied downloading archive (HTTP 401). URL: " + server_.Url("/status/401")},
      {403, "access denied downloading archive (HTTP 403). URL: " + server_.Url("/status/403")},
      {500, "download server returned HTTP 500. URL: " + server_.Url("/status/500")},
      {503, "download server returned HTTP 503. URL: " + server_.Url("/status/503")},
  };
  for (const auto& c : cases) {
    WriteFile(target_, "kept");
    auto st = Fetch("/status/" + std::to_string(c.code));
    ASSERT_FALSE(st) << c.code;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(ReadFile(target_), "kept");
    // The kept file is left as it was and no progress is reported when the status is a failure.
    EXPECT_TRUE(reports_.empty());
  }
}

TEST_F(FetchTest, UnstatedLengthReportsMinusOneThroughout) {
  ASSERT_TRUE(Fetch("/chunked"));
  EXPECT_EQ(ReadFile(target_), body_);
  ASSERT_GE(reports_.size(), 2u);
  // When the length is unstated, every report carries -1 as the total, from the first (0, -1) to
  // the last (300000, -1).
  for (const auto& r : reports_) EXPECT_EQ(r.second, -1);
  EXPECT_EQ(reports_.front(), Report(0, -1));
  EXPECT_EQ(reports_.back(), Report(size_, -1));
}

TEST_F(FetchTest, ADroppedConnectionKeepsWhatArrivedForTheNextAttempt) {
  auto st = Fetch("/cut");
  ASSERT_FALSE(st);
  // Transport failures are prefixed with the method and URL.
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("GET " + server_.Url("/cut") + ": "));
  EXPECT_EQ(ReadFile(target_), body_.substr(0, body_.size() / 2));

  ASSERT_TRUE(Fetch("/file"));
  EXPECT_EQ(ReadFile(target_), body_);
  // The 150000 bytes that arrived are kept, so the next fetch asks for "bytes=150000-".
  EXPECT_EQ(Requests().back().second, "bytes=" + std::to_string(body_.size() / 2) + "-");
}

TEST_F(FetchTest, AStalledTransferFailsInsteadOfHanging) {
  for (const std::string path : {"/stall-body", "/stall-headers"}) {
    auto start = std::chrono::steady_clock::now();
    // With a 1 s stall limit the fetch must fail between 900 ms and 10 s, whether the body or the
    // headers stall.
    auto st = Fetch(path, Options{.stall_timeout = 1s});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().Text(),
              "GET " + server_.Url(path) + ": no data received for 1 s; the transfer stalled");
    EXPECT_LT(took, 10s) << path;  // the check runs about once a second
    EXPECT_GE(took, 900ms) << path;
  }
  // The 1000 bytes from /stall-body survive even the second, failed attempt against
  // /stall-headers.
  EXPECT_EQ(ReadFile(target_), body_.substr(0, 1000));  // what did arrive stays for a resume
}

TEST_F(FetchTest, ReportsArePacedButTheFirstAndLastAlwaysCome) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Fetch("/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ReadFile(target_), body_);
  EXPECT_EQ(reports_.front(), Report(0, size_));
  EXPECT_EQ(reports_.back(), Report(size_, size_));
  // Over 70 writes arrive; only about one report per 80 ms (plus first and last two) is made.
  const auto max_reports = static_cast<size_t>(took / 80ms) + 4;
  EXPECT_LE(reports_.size(), max_reports);
  EXPECT_GE(reports_.size(), 4u);
}

TEST_F(FetchTest, FollowsRedirectsOnlyToHttpAndNotForever) {
  ASSERT_TRUE(Fetch("/redirect"));
  EXPECT_EQ(ReadFile(target_), body_);

  std::remove(target_.c_str());
  // A redirect to any scheme but http or https fails the fetch before any file is made.
  auto ftp = Fetch("/redirect-ftp");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(),
            "GET " + server_.Url("/redirect-ftp") +
                ": redirect to ftp://127.0.0.1/x refused: only http and https are used");
  EXPECT_FALSE(std::filesystem::exists(target_));

  auto loop = Fetch("/loop");
  ASSERT_FALSE(loop);
  // A route that redirects to itself stops the fetch after 10 redirects.
  EXPECT_EQ(loop.error().Text(), "GET " + server_.Url("/loop") + ": stopped after 10 redirects");
}

TEST_F(FetchTest, RefusesOtherSchemesAndReportsTransportFailures) {
  // A file URL is refused before any request is sent.
  auto file = downloadFile("file:///etc/passwd", target_, nullptr);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(),
            "unsupported URL file:///etc/passwd: only http and https are used");

  // With the server stopped, the connection fails, the error carries the GET prefix and no file is
  // made.
  server_.Stop();
  auto refused = Fetch("/file");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::StartsWith("GET " + server_.Url("/file") + ": "));
  EXPECT_FALSE(std::filesystem::exists(target_));
}

}  // namespace
}  // namespace velmora::downloader
