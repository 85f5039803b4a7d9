/*
 * Checks the EngineDist test server, which is started once for the whole suite. Each archive's
 * recorded size and SHA-256 must match its file, and the manifest fetched over HTTP must carry
 * this server's URLs and digests. Byte ranges and the request log must behave as a download client
 * needs, and each archive must hold the paths the engine adapters look for. Archive contents are
 * read back with libarchive through ListArchive.
 */
#include "support/enginedist.h"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "support/files.h"

namespace velmora::testing {
namespace {

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two lowercase hex digits, high nibble first.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// name -> symlink text ("" for other entries), read with libarchive.
std::map<std::string, std::string> ListArchive(const std::string& path) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e = nullptr;
  // Only headers are read; each entry's data is skipped by the next call. The loop stops at the
  // end or on any result other than ARCHIVE_OK, warnings included, which leaves a shorter map.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    // Directory entries may be stored with a trailing slash; stripping it lets a lookup such as
    // lib/plugin match.
    if (!name.empty() && name.back() == '/') name.pop_back();
    const char* link = archive_entry_symlink(e);
    out[name] = link ? link : "";
  }
  archive_read_free(a);
  return out;
}

class EngineDistTest : public ::testing::Test {
 protected:
  // A failed start leaves dist_ null, so each test asserts dist_ before using it.
  static void SetUpTestSuite() {
    auto d = EngineDist::Start();
    ASSERT_TRUE(d) << d.error().Text();
    dist_ = std::move(*d);
  }
  // Destroys the shared EngineDist after the last test of the suite.
  static void TearDownTestSuite() { dist_.reset(); }
  static std::unique_ptr<EngineDist> dist_;
};
std::unique_ptr<EngineDist> EngineDistTest::dist_;

TEST_F(EngineDistTest, ArchivesCarryRealDigestsAndTheManifestNamesThisServer) {
  ASSERT_TRUE(dist_);
  std::set<std::string> have;
  for (const auto& a : dist_->Archives()) {
    have.insert(a.engine + "/" + a.format);
    std::string bytes = ReadFile(a.file);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), a.size) << a.file;
    EXPECT_EQ(Sha256Hex(bytes), a.sha256) << a.file;
  }
  // redis is the only engine expected in both formats.
  EXPECT_EQ(have, (std::set<std::string>{"postgresql/tar.gz", "mariadb/tar.gz", "redis/tar.gz",
                                         "redis/zip"}));
  EXPECT_EQ(dist_->Platform(), "linux-amd64");

  httplib::Client cli("127.0.0.1", dist_->Port());
  auto res = cli.Get("/manifest.json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // ordered_json keeps the manifest's key order, which the engine order check at the end depends
  // on.
  auto doc = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(doc["version"], 1);
  std::vector<std::string> engines;
  for (auto& [engine, m] : doc["engines"].items()) {
    engines.push_back(engine);
    auto entry = m["versions"][0]["platforms"][dist_->Platform()];
    // The manifest is expected to point redis at its zip and the other engines at tar.gz.
    std::string want_format = engine == "redis" ? "zip" : "tar.gz";
    const EngineArchive* a = dist_->Find(engine, want_format);
    ASSERT_NE(a, nullptr) << engine;
    EXPECT_EQ(m["versions"][0]["version"], a->version);
    EXPECT_EQ(entry["url"], dist_->BaseUrl() + a->url_path);
    EXPECT_EQ(entry["sha256"], a->sha256);
    EXPECT_EQ(entry["bin_subpath"], "bin");
  }
  EXPECT_THAT(engines, ::testing::ElementsAre("postgresql", "mariadb", "redis"));
}

TEST_F(EngineDistTest, ServesRangesAndLogsEachRequest) {
  ASSERT_TRUE(dist_);
  const EngineArchive* a = dist_->Find("redis");
  ASSERT_NE(a, nullptr);
  std::string bytes = ReadFile(a->file);
  // Clearing the log first makes the counts below see only the four requests this test sends.
  dist_->ClearRequests();

  httplib::Client cli("127.0.0.1", dist_->Port());
  auto whole = cli.Get(a->url_path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);

  auto tail = cli.Get(a->url_path, {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, bytes.substr(1000));
  EXPECT_EQ(tail->get_header_value("Content-Range"),
            "bytes 1000-" + std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));

  // A range that starts exactly at the archive's size is past the last byte and must get 416.
  auto past = cli.Get(a->url_path, {{"Range", "bytes=" + std::to_string(bytes.size()) + "-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);

  auto missing = cli.Get("/binaries/nothing.zip");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The 404 request used another path, so three GETs match here while the log holds four.
  EXPECT_EQ(dist_->CountGets(a->url_path), 3);
  auto reqs = dist_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].range, "");
  EXPECT_EQ(reqs[1].range, "bytes=1000-");
}

TEST_F(EngineDistTest, ArchiveLayoutsMatchWhatTheAdaptersLookFor) {
  ASSERT_TRUE(dist_);
  struct Want {
    std::string engine, format;
    std::vector<std::string> entries;
  };
  const std::vector<Want> wants = {
      {"postgresql",
       "tar.gz",
       {"lib/postgresql/15/bin/postgres", "lib/postgresql/15/bin/initdb",
        "lib/postgresql/15/bin/pg_ctl", "lib/postgresql/15/bin/pg_isready",
        "lib/postgresql/15/bin/createuser", "lib/postgresql/15/lib/plpgsql.so",
        "share/postgresql/15/postgres.bki", "lib/libpq.so.5"}},
      {"mariadb",
       "tar.gz",
       {"bin/mariadbd", "bin/mariadb-admin", "lib/plugin", "share/mysql/mysql_system_tables.sql",
        "share/mysql/mysql_system_tables_data.sql", "share/mysql/english/errmsg.sys"}},
      {"redis",
       "tar.gz",
       {"bin/redis-server", "bin/redis-cli", "lib/liblzf.so.1", "lib/libjemalloc.so.2"}},
      {"redis",
       "zip",
       {"bin/redis-server", "bin/redis-cli", "lib/liblzf.so.1", "lib/libjemalloc.so.2"}},
  };
  for (const auto& w : wants) {
    const EngineArchive* a = dist_->Find(w.engine, w.format);
    ASSERT_NE(a, nullptr) << w.engine << " " << w.format;
    auto entries = ListArchive(a->file);
    for (const auto& e : w.entries) {
      // Every listed path sits under the archive's top folder, a->top.
      EXPECT_TRUE(entries.count(a->top + "/" + e)) << a->file << " lacks " << e;
    }
    if (w.engine == "postgresql") {
      // The PostgreSQL archive carries a top-level bin symlink whose relative text points into its
      // versioned folder.
      EXPECT_EQ(entries[a->top + "/bin"], "lib/postgresql/15/bin");
    }
  }
}

}  // namespace
}  // namespace velmora::testing
