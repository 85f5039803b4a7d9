/*
 * Exercises the instance store against real SQLite files in temporary folders: opening creates or
 * migrates the schema, rows and settings round-trip through reopens, and failures come back as
 * errors with fixed texts. RawDb is a second connection to the same velmora.db, used to write rows
 * the store would never write and to read back schema text and raw values. Further tests cover a
 * store file emptied beside live data, waiting for another connection's lock, shared use from
 * threads, an unwritable WAL index, and the rebuild that drops the old unique constraint on names,
 * where a per-step hook injects failures and crashes.
 */
#include "store/store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::store {
namespace {

using domain::Instance;
using domain::Timestamp;
using ::testing::HasSubstr;
using ::testing::Not;

// A second, plain connection to the same file, for setting up and inspecting.
class RawDb {
 public:
  // Opens the file the store uses, velmora.db in the folder; the 5 s busy timeout makes this
  // connection wait out the store's locks instead of failing at once with SQLITE_BUSY.
  explicit RawDb(const std::filesystem::path& dir) {
    EXPECT_EQ(sqlite3_open((dir / "velmora.db").c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << "\n"
        << sql;
  }
  // The first column of the first row, "" when there is none.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out;
    // A missing row and a NULL value both give "", which is how TableSQL reports that no table or
    // index of that name exists.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  // The CREATE statement SQLite recorded for the table or index with this name.
  std::string TableSQL(const std::string& name) {
    return Text("SELECT sql FROM sqlite_master WHERE name='" + name + "'");
  }

 private:
  sqlite3* db_ = nullptr;
};

// A stopped postgresql instance on port 5432 with its folders under /root/instances/<id>; created
// must be valid RFC 3339 text, since the parse result is dereferenced directly.
Instance MakeInstance(const std::string& id, const std::string& name, const std::string& created) {
  Instance i;
  i.id = id;
  i.name = name;
  i.engine = "postgresql";
  i.version = "17.0";
  i.port = 5432;
  i.status = "stopped";
  i.data_dir = "/root/instances/" + id + "/data";
  i.config_dir = "/root/instances/" + id + "/config";
  i.log_dir = "/root/instances/" + id + "/logs";
  i.run_dir = "/root/instances/" + id + "/run";
  i.pid = 0;
  i.created_at = *Timestamp::ParseRFC3339(created);
  return i;
}

// On failure the error text is recorded as a test failure and nullptr comes back, so callers
// follow with ASSERT_TRUE before using the store.
std::unique_ptr<Store> MustOpen(const std::filesystem::path& dir) {
  auto s = Open(dir.string());
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// sqlite_master keeps a CREATE statement as it was written, so the tabs and line breaks here must
// match the store's schema byte for byte.
const char* kInstancesSQL =
    "CREATE TABLE instances (\n"
    "\t\t\tid          TEXT PRIMARY KEY,\n"
    "\t\t\tname        TEXT NOT NULL,\n"
    "\t\t\tengine      TEXT NOT NULL,\n"
    "\t\t\tversion     TEXT NOT NULL,\n"
    "\t\t\tport        INTEGER NOT NULL,\n"
    "\t\t\tstatus      TEXT NOT NULL DEFAULT 'stopped',\n"
    "\t\t\tdata_dir    TEXT NOT NULL,\n"
    "\t\t\tconfig_dir  TEXT NOT NULL,\n"
    "\t\t\tlog_dir     TEXT NOT NULL,\n"
    "\t\t\trun_dir     TEXT NOT NULL,\n"
    "\t\t\tpid         INTEGER NOT NULL DEFAULT 0,\n"
    "\t\t\tcreated_at  TEXT NOT NULL,\n"
    "\t\t\tupdated_at  TEXT NOT NULL\n"
    "\t\t)";

TEST(Store, NewFolderGetsTheSchemaInWALMode) {
  velmora::testing::TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  auto list = s->ListInstances();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_TRUE(list->empty());
  RawDb raw(tmp.path());
  EXPECT_EQ(raw.TableSQL("instances"), kInstancesSQL);
  EXPECT_EQ(
      raw.TableSQL("settings"),
      "CREATE TABLE settings (\n\t\t\tkey   TEXT PRIMARY KEY,\n\t\t\tvalue TEXT NOT NULL\n\t\t)");
  EXPECT_EQ(raw.TableSQL("idx_instances_engine"),
            "CREATE INDEX idx_instances_engine ON instances(engine)");
  // WAL mode is kept in the database file itself, so this second connection reports it too.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  // The column default of status is "stopped", and pid's is 0.
  raw.Exec(
      "INSERT INTO instances (id, name, engine, version, port, data_dir, config_dir, log_dir, "
      "run_dir, created_at, updated_at) VALUES ('d', 'n', 'redis', '7', 1, '', '', '', '', '', "
      "'')");
  auto got = s->GetInstance("d");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, "stopped");
  EXPECT_EQ(got->pid, 0);
}

TEST(Store, RowsSurviveAReopenInCreationOrder) {
  velmora::testing::TempDir tmp;
  std::vector<Instance> saved = {
      MakeInstance("c", "same", "2026-03-01T09:30:02Z"),
      MakeInstance("a", "same", "2026-03-01T09:30:00Z"),  // names need not be unique
      MakeInstance("b", "other", "2026-03-01T11:30:01.75+02:00"),
  };
  // Row b differs from the MakeInstance defaults in engine, status, pid and port, so the reopen
  // check covers values that were really written.
  saved[2].engine = "redis";
  saved[2].status = "running";
  saved[2].pid = 4321;
  saved[2].port = 6379;
  {
    auto s = MustOpen(tmp.path());
    ASSERT_TRUE(s);
    for (auto& i : saved) {
      // SaveInstance stamps updated_at into the record it is given; reading the clock before and
      // after shows that the stamp is the time of this save.
      const auto before = Timestamp::Now();
      ASSERT_TRUE(s->SaveInstance(i).has_value());
      EXPECT_GE(i.updated_at, before);  // the caller's record, full precision
      EXPECT_LE(i.updated_at, Timestamp::Now());
    }
    ASSERT_TRUE(s->Close().has_value());
  }
  RawDb raw(tmp.path());
  // The creation time 11:30:01.75 at +02:00 is stored as 09:30:01Z: converted to UTC and cut to
  // whole seconds, while updated_at is stored as FormatRFC3339 writes it.
  EXPECT_EQ(raw.Text("SELECT created_at FROM instances WHERE id='b'"), "2026-03-01T09:30:01Z");
  EXPECT_EQ(raw.Text("SELECT updated_at FROM instances WHERE id='b'"),
            saved[2].updated_at.FormatRFC3339());

  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  auto list = s->ListInstances();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  std::vector<std::string> ids;
  for (const auto& i : *list) ids.push_back(i.id);
  // The rows were saved as c, a, b, so the expected a, b, c is not the order of insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& want : saved) {
    auto got = s->GetInstance(want.id);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Reads come back at second precision, so the expected record is the saved one with both times
    // truncated; every other field must match exactly.
    Instance expect = want;
    expect.created_at = want.created_at.TruncatedToSeconds();
    expect.updated_at = want.updated_at.TruncatedToSeconds();
    EXPECT_EQ(*got, expect) << want.id;
  }
}

TEST(Store, SaveReplacesTheWholeRow) {
  velmora::testing::TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  Instance first = MakeInstance("x", "one", "2026-01-01T00:00:00Z");
  first.pid = 55;
  ASSERT_TRUE(s->SaveInstance(first).has_value());
  // A second save with the same id overwrites every column: pid falls back from 55 to 0,
  // created_at takes the second record's value, and the table still holds a single row.
  Instance second = MakeInstance("x", "two", "2026-02-02T00:00:00Z");
  second.engine = "mariadb";
  second.version = "11.4.12";
  ASSERT_TRUE(s->SaveInstance(second).has_value());
  auto got = s->GetInstance("x");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "two");
  EXPECT_EQ(got->engine, "mariadb");
  EXPECT_EQ(got->pid, 0);
  EXPECT_EQ(got->created_at.FormatRFC3339(), "2026-02-02T00:00:00Z");
  EXPECT_EQ(s->ListInstances()->size(), 1u);
}

TEST(Store, MissingIdAndPartialUpdates) {
  velmora::testing::TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  auto missing = s->GetInstance("nope");
  ASSERT_FALSE(missing.has_value());
  // A missing id is an error rather than an empty result, with a fixed text and an identity that
  // Is(kErrNoRows) recognises.
  EXPECT_EQ(missing.error().Text(), "sql: no rows in result set");
  EXPECT_TRUE(missing.error().Is(kErrNoRows));

  Instance i = MakeInstance("id1", "pg", "2020-01-01T00:00:00Z");
  ASSERT_TRUE(s->SaveInstance(i).has_value());
  RawDb raw(tmp.path());
  // Setting updated_at far into the past means the check against 2025 below can only pass if
  // UpdateStatus wrote a new time, without depending on exact clock values.
  raw.Exec("UPDATE instances SET updated_at = '2020-01-01T00:00:00Z'");

  ASSERT_TRUE(s->UpdateStatus("id1", "running", 777).has_value());
  auto got = s->GetInstance("id1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "running");
  EXPECT_EQ(got->pid, 777);
  EXPECT_GT(got->updated_at, *Timestamp::ParseRFC3339("2025-01-01T00:00:00Z"));
  EXPECT_EQ(got->name, "pg");

  // UpdateInstance changes only name and port; the status stays as UpdateStatus left it.
  ASSERT_TRUE(s->UpdateInstance("id1", "renamed", 6000).has_value());
  got = s->GetInstance("id1");
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(got->port, 6000);
  EXPECT_EQ(got->status, "running");

  // Unknown ids: success, nothing changes.
  EXPECT_TRUE(s->UpdateStatus("other", "error", 1).has_value());
  EXPECT_TRUE(s->UpdateInstance("other", "x", 1).has_value());
  EXPECT_TRUE(s->DeleteInstance("other").has_value());
  EXPECT_EQ(s->ListInstances()->size(), 1u);

  ASSERT_TRUE(s->DeleteInstance("id1").has_value());
  EXPECT_TRUE(s->GetInstance("id1").error().Is(kErrNoRows));
  EXPECT_TRUE(s->ListInstances()->empty());
}

TEST(Store, UnparsableTimesReadAsTheZeroTime) {
  velmora::testing::TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  Instance later = MakeInstance("later", "n", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(s->SaveInstance(later).has_value());
  RawDb raw(tmp.path());
  // A row written behind the store's back, whose created_at and updated_at are not RFC 3339 text.
  raw.Exec(
      "INSERT INTO instances VALUES ('odd', 'n', 'redis', '7', 1, 'stopped', '', '', '', '', 0, "
      "'1999 sometime', 'not a time')");
  auto list = s->ListInstances();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "odd");  // sorted by the text, "1999..." < "2026..."
  EXPECT_TRUE((*list)[0].created_at.IsZero());
  EXPECT_TRUE((*list)[0].updated_at.IsZero());
  // A row that cannot be mapped fails the whole listing.
  raw.Exec("UPDATE instances SET port = 'eighty' WHERE id = 'odd'");
  // SQLite keeps 'eighty' as text in the INTEGER column because it does not look like a number;
  // the store cannot map it, and the error names the column in quotes.
  auto bad = s->ListInstances();
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("\"port\""));
}

TEST(Store, SettingsUpsertKeepsOneRow) {
  velmora::testing::TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  // A key that was never set reads as the default the caller passes.
  EXPECT_EQ(s->GetSetting("open_in_menu_bar", "true"), "true");
  EXPECT_EQ(s->GetSetting("launch_on_login", "false"), "false");
  // Setting the same key twice leaves one row holding the last value; with has_shown_tray_hint
  // added, the table holds exactly two keys.
  ASSERT_TRUE(s->SetSetting("open_in_menu_bar", "false").has_value());
  ASSERT_TRUE(s->SetSetting("open_in_menu_bar", "true").has_value());
  ASSERT_TRUE(s->SetSetting("has_shown_tray_hint", "true").has_value());
  EXPECT_EQ(s->GetSetting("open_in_menu_bar", "x"), "true");
  RawDb raw(tmp.path());
  EXPECT_EQ(raw.Text("SELECT COUNT(*) FROM settings WHERE key='open_in_menu_bar'"), "1");
  EXPECT_EQ(raw.Text("SELECT COUNT(*) FROM settings"), "2");
  // The value survives Close and a fresh Open of the same folder.
  ASSERT_TRUE(s->Close().has_value());
  auto again = MustOpen(tmp.path());
  EXPECT_EQ(again->GetSetting("has_shown_tray_hint", "false"), "true");
}

TEST(Store, ClosedStoreFailsAndSettingsFallBack) {
  velmora::testing::TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetSetting("k", "v").has_value());
  ASSERT_TRUE(s->Close().has_value());
  // A second Close succeeds as well; once closed, GetSetting falls back to the default even for a
  // key that was stored, and every call returning a Result fails, GetInstance with a fixed text.
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_EQ(s->GetSetting("k", "default"), "default");
  EXPECT_EQ(s->GetInstance("x").error().Text(), "sql: database is closed");
  EXPECT_FALSE(s->ListInstances().has_value());
  EXPECT_FALSE(s->SetSetting("k", "w").has_value());
}

TEST(Store, OpenFailuresAreSchemaFailures) {
  velmora::testing::TempDir tmp;
  auto missing = Open((tmp.path() / "no" / "such" / "dir").string());
  ASSERT_FALSE(missing.has_value());
  // Both failures carry the prefix "migrate schema: " followed by SQLite's own message: a folder
  // that does not exist cannot hold the file, and 4096 bytes of j lack SQLite's file header.
  EXPECT_EQ(missing.error().Text(), "migrate schema: unable to open database file");

  std::filesystem::create_directory(tmp.path() / "junk");
  std::ofstream(tmp.path() / "junk" / "velmora.db") << std::string(4096, 'j');
  auto junk = Open((tmp.path() / "junk").string());
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().Text(), "migrate schema: file is not a database");
}

// Every entry under `dir` with its whole content ("" for a folder).
std::map<std::string, std::string> Contents(const std::filesystem::path& dir) {
  // Keys are paths relative to dir, so two snapshots of the same folder are equal only if no entry
  // was added, removed or changed.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string content;
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[std::filesystem::relative(e.path(), dir).string()] = content;
  }
  return out;
}

// The files of an application killed while it ran, its store then cut to no
// bytes: the write-ahead log beside it still holds every row.
void EmptiedStoreBesideItsJournal(const std::filesystem::path& dir) {
  // The rows are written in a separate folder whose store stays open, so its WAL file still holds
  // them.
  velmora::testing::TempDir live;
  auto s = MustOpen(live.path());
  ASSERT_TRUE(s);
  for (const char* id : {"a", "b"}) {
    Instance i = MakeInstance(id, id, "2026-03-01T09:30:00Z");
    ASSERT_TRUE(s->SaveInstance(i).has_value());
  }
  // Copied while the store is open: closing it would fold the log in.
  ASSERT_GT(std::filesystem::file_size(live.path() / "velmora.db-wal"), 0u);
  std::filesystem::copy_file(live.path() / "velmora.db-wal", dir / "velmora.db-wal");
  // Opening and flushing an ofstream creates velmora.db with zero bytes; the copied WAL beside it
  // holds the data the store must not throw away.
  std::ofstream(dir / "velmora.db").flush();
}

TEST(Store, AStoreCutToNothingIsNeverOpenedAsANewOne) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string names;  // what the refusal names besides velmora.db; "" when it opens
  };
  // Refused: an empty velmora.db beside a WAL with content, or beside an instances folder holding
  // an instance folder. Opened: an empty WAL and an empty instances folder carry no data, and a
  // folder with no velmora.db at all is a fresh start.
  const std::vector<Case> cases = {
      {"beside a journal holding its rows", EmptiedStoreBesideItsJournal, "velmora.db-wal"},
      {"beside instance folders",
       [](const fs::path& dir) {
         std::ofstream(dir / "velmora.db").flush();
         fs::create_directories(dir / "instances" / "00000000-0000-4000-8000-000000000001" /
                                "data");
       },
       "instances"},
      {"beside an empty journal and an empty instances folder",
       [](const fs::path& dir) {
         std::ofstream(dir / "velmora.db").flush();
         std::ofstream(dir / "velmora.db-wal").flush();
         fs::create_directory(dir / "instances");
       },
       ""},
      {"a new folder with an empty instances folder",
       [](const fs::path& dir) { fs::create_directory(dir / "instances"); }, ""},
  };
  // One case; a failed assertion ends that case alone.
  auto check = [](const Case& c) {
    velmora::testing::TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(c.prepare(tmp.path()));
    // The snapshot taken before opening proves below that a refusal changes nothing on disk,
    // neither the empty file nor the journal.
    const auto before = Contents(tmp.path());
    // A case that must open is checked with one save and a listing of one row, showing that the
    // store works as a new one.
    if (c.names.empty()) {
      auto s = MustOpen(tmp.path());
      ASSERT_TRUE(s);
      Instance i = MakeInstance("n", "new", "2026-03-01T09:30:00Z");
      EXPECT_TRUE(s->SaveInstance(i).has_value());
      auto list = s->ListInstances();
      ASSERT_TRUE(list.has_value()) << list.error().Text();
      EXPECT_EQ(list->size(), 1u);
      return;
    }
    // A later attempt (the application retries) is refused the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto s = Open(tmp.path().string());
      ASSERT_FALSE(s.has_value()) << "opened as a new store";
      // The refusal names the store file followed by a space, then the entry that holds data; for
      // instance folders this is the instances folder itself, not the instance inside it.
      EXPECT_THAT(s.error().Text(), HasSubstr((tmp.path() / "velmora.db").string() + " "));
      EXPECT_THAT(s.error().Text(), HasSubstr((tmp.path() / c.names).string()));
      EXPECT_EQ(Contents(tmp.path()), before);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(Store, WaitsForAnotherConnectionsLock) {
  velmora::testing::TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  RawDb other(tmp.path());
  // BEGIN IMMEDIATE takes the write lock at once, so the store's SetSetting cannot write until the
  // COMMIT 600 ms later.
  other.Exec("BEGIN IMMEDIATE");
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    other.Exec("COMMIT");
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = s->SetSetting("k", "v");
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // The 600 ms are counted from when the thread started, before start was read, so the measured
  // wait can be a little shorter; 500 ms still shows that the call waited instead of failing.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
}

TEST(Store, ManyTasksShareTheConnection) {
  velmora::testing::TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(s);
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  // 8 threads each save 10 rows with ids t-k, all distinct, so the final listing must hold 8 × 10
  // = 80 rows; any failed save, update or listing adds to the shared count.
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        Instance i =
            MakeInstance(std::to_string(t) + "-" + std::to_string(k), "n", "2026-01-01T00:00:00Z");
        if (!s->SaveInstance(i) || !s->UpdateStatus(i.id, "running", k) || !s->ListInstances()) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s->ListInstances()->size(), 80u);
}

// Sets or clears the immutable flag of `path`; false when this user or this
// file system cannot.
bool SetImmutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // Reads the current flags first and changes only FS_IMMUTABLE_FL, so the file's other attributes
  // stay as they were.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// The log's index, mapped by SQLite, made immutable while the store is open:
// every write into it would end the program with SIGBUS. Each call is
// refused with a text naming the file instead, in a child process so that a
// crash fails this test rather than ending the run; once the file can be
// written again the store works as before, and nothing was lost.
TEST(Store, AnIndexThatCannotBeWrittenRefusesEveryCallWithoutACrash) {
  velmora::testing::TempDir tmp;
  const std::filesystem::path shm = tmp.path() / "velmora.db-shm";
  {
    auto s = MustOpen(tmp.path());
    ASSERT_TRUE(s);
    Instance i = MakeInstance("a", "kept", "2026-03-01T09:30:00Z");
    ASSERT_TRUE(s->SaveInstance(i).has_value());
    // The index file is checked while the store is open and after a write.
    ASSERT_TRUE(std::filesystem::exists(shm));
    // Only root may set the flag (CAP_LINUX_IMMUTABLE), and only some file
    // systems keep it.
    if (!SetImmutable(shm, true)) {
      // Setting the flag here only probes whether it can be done; it is cleared again at once so
      // the child starts from a writable file.
      GTEST_SKIP() << "cannot make " << shm << " immutable here (needs root on ext4 or alike)";
    }
    ASSERT_TRUE(SetImmutable(shm, false));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 every call refused, naming the file; 2 and up, which
    // call went through or said something else.
    auto s = Open(tmp.path().string());
    if (!s) ::_exit(2);
    // The flag is set only after Open succeeds, so it hits a store that already has the index
    // mapped.
    if (!SetImmutable(shm, true)) ::_exit(3);
    // Every refusal must contain the index's path followed by is immutable; calls that return a
    // Result are turned into a Status so that one check covers all of them.
    const std::string named = shm.string() + " is immutable";
    auto refused = [&](const Status& st) {
      return !st && st.error().Text().find(named) != std::string::npos;
    };
    int code = 0;
    if (!refused((*s)->UpdateStatus("a", "running", 42))) code = 4;
    if (auto listed = (*s)->ListInstances(); !refused(listed ? Ok() : Fail(listed.error()))) {
      code = 5;
    }
    if (auto got = (*s)->GetInstance("a"); !refused(got ? Ok() : Fail(got.error()))) code = 6;
    if (!refused((*s)->SetSetting("k", "v"))) code = 7;
    // GetSetting has no error to return, so refusing it means returning the fallback.
    if ((*s)->GetSetting("k", "fallback") != "fallback") code = 8;
    if (!refused((*s)->Close())) code = 9;
    // Destroying the store while the flag is still set runs its teardown against the unwritable
    // index as well; the flag is cleared afterwards so the parent can reuse the folder.
    s->reset();
    (void)SetImmutable(shm, false);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  (void)SetImmutable(shm, false);
  // The parent also clears the flag, in case the child ended before it could; a signal means a
  // call crashed the child, and an exit code of 2 or more names the call that misbehaved.
  ASSERT_FALSE(WIFSIGNALED(status)) << "the store ended with signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto again = MustOpen(tmp.path());
  ASSERT_TRUE(again);
  auto row = again->GetInstance("a");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->name, "kept");
  // The refused UpdateStatus to running with pid 42 left the row as it was saved, and once the
  // flag is gone the store writes again.
  EXPECT_EQ(row->status, "stopped");
  EXPECT_TRUE(again->UpdateStatus("a", "running", 7).has_value());
  EXPECT_EQ(again->GetInstance("a")->status, "running");
}

// ---- migration of the older table that declared names unique ----------------

constexpr int kOldRows = 25;

// Builds the old schema by hand, with name declared UNIQUE, and fills it with 25 running mysql
// rows; for k = 7 the row is id-07, name-7, port 3313, pid 107, folders /d/7, /c/7 and so on,
// created at second 07.
void MakeOldDatabase(const std::filesystem::path& dir) {
  RawDb raw(dir);
  raw.Exec(
      "CREATE TABLE instances (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, engine TEXT NOT "
      "NULL, version TEXT NOT NULL, port INTEGER NOT NULL, status TEXT NOT NULL DEFAULT "
      "'stopped', data_dir TEXT NOT NULL, config_dir TEXT NOT NULL, log_dir TEXT NOT NULL, "
      "run_dir TEXT NOT NULL, pid INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL)");
  for (int k = 0; k < kOldRows; ++k) {
    raw.Exec(fmt::format(
        "INSERT INTO instances VALUES ('id-{0:02}', 'name-{0}', 'mysql', '8.4.2', {1}, "
        "'running', '/d/{0}', '/c/{0}', '/l/{0}', '/r/{0}', {2}, '2026-01-01T00:00:{0:02}Z', "
        "'2026-01-02T00:00:00Z')",
        k, 3306 + k, 100 + k));
  }
}

// Every old row is there with its values, whichever table holds them.
void ExpectAllOldRows(RawDb& raw) {
  EXPECT_EQ(raw.Text("SELECT COUNT(*) FROM instances"), std::to_string(kOldRows));
  // Joining five columns checks one row at once: name-7, 3313, running, 107 and /d/7 give
  // name-73313running107/d/7.
  EXPECT_EQ(raw.Text("SELECT name || port || status || pid || data_dir FROM instances WHERE "
                     "id='id-07'"),
            "name-73313running107/d/7");
}

// Creation times rise with k, so the k-th listed row must be id-k; each field is compared with the
// value MakeOldDatabase gave it.
void ExpectAllOldRows(Store& s) {
  auto list = s.ListInstances();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kOldRows));
  for (int k = 0; k < kOldRows; ++k) {
    const Instance& i = (*list)[static_cast<std::size_t>(k)];
    EXPECT_EQ(i.id, fmt::format("id-{:02}", k));
    EXPECT_EQ(i.name, fmt::format("name-{}", k));
    EXPECT_EQ(i.port, 3306 + k);
    EXPECT_EQ(i.pid, 100 + k);
    EXPECT_EQ(i.status, "running");
    EXPECT_EQ(i.log_dir, fmt::format("/l/{}", k));
    EXPECT_EQ(i.updated_at.FormatRFC3339(), "2026-01-02T00:00:00Z");
  }
}

class Migration : public ::testing::Test {
 protected:
  // Clearing the rebuild hook after every test keeps an injected step from reaching later tests
  // that open stores.
  void TearDown() override { SetRebuildStepHookForTesting(nullptr); }
  velmora::testing::TempDir tmp_;
};

TEST_F(Migration, RebuildsOnceAndKeepsEveryRow) {
  MakeOldDatabase(tmp_.path());
  int steps = 0;
  // The hook runs once per rebuild step, and its Status decides whether the step goes on; counting
  // the calls shows the rebuild ran with six steps.
  SetRebuildStepHookForTesting([&steps](int) {
    ++steps;
    return Ok();
  });
  {
    auto s = MustOpen(tmp_.path());
    ASSERT_TRUE(s);
    ExpectAllOldRows(*s);
    // Names are no longer unique.
    Instance dup = MakeInstance("new", "name-3", "2027-01-01T00:00:00Z");
    // A second row named name-3 is now accepted, which the old UNIQUE column would have refused.
    EXPECT_TRUE(s->SaveInstance(dup).has_value());
  }
  EXPECT_EQ(steps, 6);
  RawDb raw(tmp_.path());
  EXPECT_THAT(raw.TableSQL("instances"), Not(HasSubstr("UNIQUE")));
  EXPECT_EQ(raw.TableSQL("idx_instances_engine"),
            "CREATE INDEX idx_instances_engine ON instances(engine)");
  // No table named instances_new is left over, and reopening neither calls the hook again nor
  // changes the table's recorded text.
  EXPECT_EQ(raw.TableSQL("instances_new"), "");
  const std::string after_first = raw.TableSQL("instances");
  auto again = MustOpen(tmp_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(steps, 6);  // no second rebuild
  EXPECT_EQ(raw.TableSQL("instances"), after_first);
  // The 25 migrated rows plus the one saved after the migration.
  EXPECT_EQ(again->ListInstances()->size(), static_cast<std::size_t>(kOldRows + 1));
}

TEST_F(Migration, AFailureAtAnyStepLosesNoRow) {
  // Each step in turn is made to fail, every time on a fresh folder holding the old schema.
  for (int fail_at = 1; fail_at <= 6; ++fail_at) {
    SCOPED_TRACE(fail_at);
    velmora::testing::TempDir tmp;
    MakeOldDatabase(tmp.path());
    SetRebuildStepHookForTesting([fail_at](int step) -> Status {
      if (step == fail_at) return Fail(Errorf("injected failure at step {}", step));
      return Ok();
    });
    auto failed = Open(tmp.path().string());
    ASSERT_FALSE(failed.has_value());
    // Open returns the hook's error wrapped in the migration's prefix.
    EXPECT_EQ(failed.error().Text(),
              fmt::format("migrate drop unique on name: injected failure at step {}", fail_at));
    {
      // The old table is untouched: no half-built state is left behind.
      RawDb raw(tmp.path());
      EXPECT_THAT(raw.TableSQL("instances"), HasSubstr("UNIQUE"));
      EXPECT_EQ(raw.TableSQL("instances_new"), "");
      ExpectAllOldRows(raw);
    }
    // Without the hook, the same folder then migrates and every row reads back through the store.
    SetRebuildStepHookForTesting(nullptr);
    auto s = MustOpen(tmp.path());
    ASSERT_TRUE(s);
    ExpectAllOldRows(*s);
  }
}

TEST_F(Migration, ACrashMidwayLosesNoRow) {
  MakeOldDatabase(tmp_.path());
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The process dies after the old table was dropped and before the new
    // one took its name.
    SetRebuildStepHookForTesting([](int step) -> Status {
      // _exit ends the process on the spot, without destructors or SQLite cleanup, as a crash
      // would; the code 42 tells the parent that the hook was reached rather than Open finishing
      // with 0.
      if (step == 4) ::_exit(42);
      return Ok();
    });
    (void)Open(tmp_.path().string());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);
  {
    RawDb raw(tmp_.path());
    // The old UNIQUE table and all 25 rows must still be there, so the steps taken before the
    // crash leave no trace.
    EXPECT_THAT(raw.TableSQL("instances"), HasSubstr("UNIQUE"));
    ExpectAllOldRows(raw);
  }
  // A normal open afterwards carries out the rebuild, and the constraint is gone.
  auto s = MustOpen(tmp_.path());
  ASSERT_TRUE(s);
  ExpectAllOldRows(*s);
  RawDb raw(tmp_.path());
  EXPECT_THAT(raw.TableSQL("instances"), Not(HasSubstr("UNIQUE")));
}

}  // namespace
}  // namespace velmora::store
