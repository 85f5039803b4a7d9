/*
 * Tests that the tar.gz and zip unpackers keep every write inside the unpack folder, turn away
 * dangerous links, special files and mode bits, keep link texts as stored, pace their progress
 * reports and fail on damaged input. The fixture builds a small tree around the unpack folder and
 * snapshots it once in SetUp. Unpack writes an archive with the test helpers and runs the matching
 * extractor with a callback that records each report and its time. ExpectAroundUnchanged then
 * compares a fresh snapshot with the first, so any write that escaped the unpack folder shows up
 * as a difference.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloader/internal.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace velmora::downloader {
namespace {

namespace fs = std::filesystem;
using testutil::Dir;
using testutil::Entry;
using testutil::File;
using testutil::HardLink;
using testutil::Link;
using testutil::ReadFile;
using testutil::WriteFile;

// One progress call as recorded; the string_view arguments are copied into strings so the record
// outlives the call.
struct Reported {
  std::string phase;
  int64_t done, total;
  double percent;
  std::string message;
};

// A folder standing for everything around the unpack folder: a file and a
// folder that an escape would change, and the engines folder holding the
// unpack folder itself.
class ExtractTest : public ::testing::Test {
 protected:
  // The unpack folder lies inside the guarded tree, so it is left out of the snapshot; otherwise
  // every successful unpack would count as a change around it.
  void SetUp() override {
    fs::create_directories(around_ / "victim");
    WriteFile((around_ / "outside.txt").string(), "untouched");
    WriteFile((around_ / "victim/file").string(), "untouched");
    fs::create_directories(target_);
    before_ = testutil::Snapshot(around_, {target_});
  }

  // Unpacks the entries as tar.gz or zip; false when the format cannot hold them.
  bool Unpack(bool zip, const std::vector<Entry>& entries, Status* result) {
    // Each format reuses one archive path, so each call overwrites the archive of the previous
    // case.
    std::string archive = tmp_.Sub(zip ? "a.zip" : "a.tar.gz");
    std::string refused;
    // A false return lets the caller record the case as one the archive writer could not produce,
    // instead of failing it.
    if (!testutil::WriteArchive(archive, zip, entries, &refused)) return false;
    // Cleared before the run so that reports from an earlier unpack in the same test are not
    // counted again.
    reports_.clear();
    ProgressFunc progress = [this](std::string_view phase, int64_t done, int64_t total,
                                   double percent, std::string_view message) {
      reports_.push_back({std::string(phase), done, total, percent, std::string(message)});
      report_times_.push_back(std::chrono::steady_clock::now());
    };
    report_times_.clear();
    // Taken just before the extractor starts, so the pacing test can measure the first report
    // against the start as well as against the report before it.
    extract_began_ = std::chrono::steady_clock::now();
    *result = zip ? extractZip(archive, target_.string(), progress)
                  : extractTarGz(archive, target_.string(), progress);
    return true;
  }

  void ExpectAroundUnchanged(const std::string& what) {
    EXPECT_EQ(testutil::Snapshot(around_, {target_}), before_) << what;
  }

  testing::TempDir tmp_;
  fs::path around_ = tmp_.path() / "around";
  // Nested two levels below around_, so a name starting with "../" reaches engines and one
  // starting with "../../" reaches around_ itself.
  fs::path target_ = around_ / "engines" / "postgresql-15.extracting";
  std::map<std::string, std::string> before_;
  std::vector<Reported> reports_;
  std::vector<std::chrono::steady_clock::time_point> report_times_;
  std::chrono::steady_clock::time_point extract_began_;
};

// symlink_status looks at the link itself rather than at what it points to, so a dangling link
// still counts as existing.
bool IsLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }
bool Exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

TEST_F(ExtractTest, HostileArchivesNeverReachOutsideTheUnpackFolder) {
  const std::string outside = (around_ / "outside.txt").string();
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    bool ok;  // whether unpacking succeeds (skipping what is unsafe)
    std::function<void(const fs::path& t, bool zip)> check;
    // Defaults to ok; only the case that makes a folder through a link sets it, because zip
    // ignores that failure while tar does not.
    bool zip_ok = ok;  // zip ignores failures to make a folder
  };
  const std::vector<Case> cases = {
      {"traversal names",
       {File("../../outside.txt", "evil"), File("a/../../../victim/file", "evil"),
        File("../engines/x", "evil")},
       true,
       [](const fs::path& t, bool) {
         // The ".." parts are dropped rather than followed: "../../outside.txt" lands at
         // t/outside.txt and "a/../../../victim/file" lands at t/victim/file.
         EXPECT_EQ(ReadFile((t / "outside.txt").string()), "evil");
         EXPECT_EQ(ReadFile((t / "victim/file").string()), "evil");
         EXPECT_EQ(ReadFile((t / "engines/x").string()), "evil");
       }},
      {"absolute names",
       {File(outside, "evil"), File("/victim/file", "evil")},
       true,
       [&](const fs::path& t, bool) {
         // An absolute name is rebased under the unpack folder; substr(1) strips the leading
         // slash, so the file appears under t at its full path.
         EXPECT_EQ(ReadFile((t / outside.substr(1)).string()), "evil");
         EXPECT_EQ(ReadFile((t / "victim/file").string()), "evil");
       }},
      {"symlink chain a -> . and a/b -> ..",
       {Link("a", "."), Link("a/b", ".."), File("a/b/outside.txt", "evil")},
       false,
       [](const fs::path& t, bool) {
         // Making a/b would mean going through the link a, so the extractor refuses and the unpack
         // fails; b is therefore never made next to a.
         EXPECT_TRUE(IsLink(t / "a"));
         EXPECT_FALSE(Exists(t / "b"));
       }},
      {"deeper chain through a link made earlier",
       {Dir("d"), Link("d/up", ".."), Link("d/up/d2", "../.."),
        File("d/up/d2/outside.txt", "evil")},
       false,
       [](const fs::path& t, bool) { EXPECT_FALSE(Exists(t / "d2")); }},
      {"absolute link",
       {Link("abs", around_.string()), File("abs/outside.txt", "evil"), Link("root", "/")},
       true,
       [](const fs::path& t, bool) {
         // An absolute link is not made, so abs becomes an ordinary folder once abs/outside.txt is
         // written; the link to "/" is skipped.
         EXPECT_FALSE(IsLink(t / "abs"));
         EXPECT_EQ(ReadFile((t / "abs/outside.txt").string()), "evil");
         EXPECT_FALSE(Exists(t / "root"));
       }},
      {"relative link climbing out",
       {Link("up", "../.."), File("up/outside.txt", "evil"), Link("lib/x", "../../../outside.txt")},
       true,
       [](const fs::path& t, bool) {
         // A relative link whose text climbs above the unpack folder is skipped, and up then
         // becomes an ordinary folder.
         EXPECT_FALSE(IsLink(t / "up"));
         EXPECT_EQ(ReadFile((t / "up/outside.txt").string()), "evil");
         EXPECT_FALSE(Exists(t / "lib/x"));
       }},
      {"file written through a folder link made earlier",
       {Dir("sub"), Link("in", "sub"), File("in/file", "evil")},
       false,
       [](const fs::path& t, bool) { EXPECT_FALSE(Exists(t / "sub/file")); }},
      {"file written over a link made earlier",
       {File("real", "original"), Link("ln", "real"), File("ln", "evil")},
       false,
       [](const fs::path& t, bool) { EXPECT_EQ(ReadFile((t / "real").string()), "original"); }},
      {"link made through a link made earlier",
       {Dir("sub"), Link("in", "sub"), Link("in/x", ".")},
       false,
       [](const fs::path& t, bool) { EXPECT_FALSE(Exists(t / "sub/x")); }},
      {"folder made through a link made earlier",
       {Link("in", "."), Dir("in/made")},
       false,
       [](const fs::path& t, bool) { EXPECT_FALSE(Exists(t / "made")); },
       true},
      {"setuid, setgid and sticky bits",
       {File("bin/suid", "#!/bin/sh\n", 06755), File("bin/sgid", "x", 02755), Dir("tmp", 01777),
        File("tmp/f", "x", 01644)},
       true,
       [](const fs::path& t, bool) {
         // The setuid, setgid and sticky bits (mask 07000) are cleared from files and folders
         // alike.
         for (const char* p : {"bin/suid", "bin/sgid", "tmp", "tmp/f"}) {
           struct stat st {};
           ASSERT_EQ(::lstat((t / p).c_str(), &st), 0) << p;
           EXPECT_EQ(st.st_mode & 07000, 0u) << p;
         }
         struct stat st {};
         ::lstat((t / "bin/suid").c_str(), &st);
         // Only the special bits go: the execute bits of bin/suid stay set.
         EXPECT_EQ(st.st_mode & 0111, 0111u);
       }},
      {"devices and FIFOs",
       {{"dev/null", Entry::kCharDevice, "", 0666},
        {"dev/loop", Entry::kBlockDevice, "", 0660},
        {"fifo", Entry::kFifo, "", 0644},
        File("after", "ok")},
       true,
       [](const fs::path& t, bool) {
         // A device or FIFO may be left out, but if anything is made under its name it must be a
         // regular file; the entry after them must still unpack.
         for (const char* p : {"dev/null", "dev/loop", "fifo"}) {
           struct stat st {};
           if (::lstat((t / p).c_str(), &st) == 0) {
             EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
           }
         }
         EXPECT_EQ(ReadFile((t / "after").string()), "ok");
       }},
      {"hard links",
       {File("real", "data"), HardLink("h1", "../../outside.txt"), HardLink("h2", outside),
        HardLink("h3", "real")},
       true,
       [](const fs::path& t, bool zip) {
         for (const char* p : {"h1", "h2"}) {
           struct stat st {};
           if (!zip) {
             EXPECT_FALSE(Exists(t / p)) << p;  // tar hard links are skipped
           } else if (::lstat((t / p).c_str(), &st) == 0) {
             // zip has no hard links: the writer stored a plain (empty) file
             EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
             EXPECT_EQ(st.st_nlink, 1u) << p;
           }
         }
       }},
  };

  // Collects each case and format pair that the archive writer could not produce.
  std::vector<std::string> not_writable;
  for (bool zip : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = c.name + (zip ? " (zip)" : " (tar.gz)");
      // The unpack folder is made afresh for each case, so links left by an earlier case cannot
      // change the outcome of the next.
      fs::remove_all(target_);
      fs::create_directories(target_);
      Status st = Ok();
      if (!Unpack(zip, c.entries, &st)) {
        not_writable.push_back(what);
        continue;
      }
      // has_value and the bool test both mean success; on failure the message is printed to show
      // why.
      EXPECT_EQ(st.has_value(), zip ? c.zip_ok : c.ok)
          << what << ": " << (st ? "ok" : st.error().Text());
      ExpectAroundUnchanged(what);
      c.check(target_, zip);
    }
  }
  // Only the zip writer's refusal to record devices may leave a case out.
  EXPECT_THAT(not_writable, ::testing::IsSubsetOf({"devices and FIFOs (zip)"}));
}

// The refusal names the entry's full path and the link in its way, e.g. "symlink <target>/a/b:
// refusing to go through the symbolic link <target>/a".
TEST_F(ExtractTest, RefusalsSayWhichLinkWasInTheWay) {
  Status st = Ok();
  ASSERT_TRUE(Unpack(false, {Link("a", "."), Link("a/b", "..")}, &st));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "symlink " + (target_ / "a/b").string() +
                                   ": refusing to go through the symbolic link " +
                                   (target_ / "a").string());
}

TEST_F(ExtractTest, TarLinksFollowTheirOwnRules) {
  Status st = Ok();
  ASSERT_TRUE(Unpack(false,
                     {Dir("lib"), File("lib/libx.1.so", "elf"), Link("lib/libx.so", "libx.1.so"),
                      Link("bin", "lib"), Link("lib/abs-in", (target_ / "lib/libx.1.so").string())},
                     &st));
  ASSERT_TRUE(st) << st.error().Text();
  // Link texts are stored as written and not resolved, including an absolute text that points
  // inside the unpack folder.
  EXPECT_EQ(fs::read_symlink(target_ / "lib/libx.so"), "libx.1.so");  // the text as stored
  EXPECT_EQ(fs::read_symlink(target_ / "bin"), "lib");
  EXPECT_EQ(fs::read_symlink(target_ / "lib/abs-in"), target_ / "lib/libx.1.so");

  fs::remove_all(target_);
  fs::create_directories(target_);
  // A link whose parent folder is missing fails the unpack with ENOENT text instead of having the
  // folder made for it.
  ASSERT_TRUE(Unpack(false, {Link("nodir/link", "x")}, &st));
  ASSERT_FALSE(st);  // no parent folders are made for a link
  EXPECT_EQ(st.error().Text(),
            "symlink x " + (target_ / "nodir/link").string() + ": no such file or directory");
}

TEST_F(ExtractTest, ZipLinksBecomeLinks) {
  Status st = Ok();
  // The zip case: an entry marked as a link becomes a real symbolic link, and reading through it
  // reaches the file.
  ASSERT_TRUE(Unpack(
      true,
      {Dir("lib/"), File("lib/libz.so.1.3", "elf", 0755), Link("lib/libz.so.1", "libz.so.1.3")},
      &st));
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(IsLink(target_ / "lib/libz.so.1"));
  EXPECT_EQ(fs::read_symlink(target_ / "lib/libz.so.1"), "libz.so.1.3");
  EXPECT_EQ(ReadFile((target_ / "lib/libz.so.1").string()), "elf");
  struct stat sb {};
  ::stat((target_ / "lib/libz.so.1.3").c_str(), &sb);
  // The 0755 mode stored for the file is applied on unpacking.
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
}

// Four entries, counting the folder, unpack within 100 ms, so pacing suppresses every report
// except the last, which always comes: done 4 of 4, 100 percent.
TEST_F(ExtractTest, ZipReportsPositionsWithTheLastEntryAlways) {
  Status st = Ok();
  ASSERT_TRUE(
      Unpack(true, {Dir("top/"), File("top/a", "1"), File("top/b", "2"), File("top/c", "3")}, &st));
  ASSERT_TRUE(st) << st.error().Text();
  // Written within 100 ms: only the last entry reports.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].phase, "extracting");
  EXPECT_EQ(reports_[0].done, 4);
  EXPECT_EQ(reports_[0].total, 4);
  EXPECT_DOUBLE_EQ(reports_[0].percent, 100);
  EXPECT_EQ(reports_[0].message, "Extracting files (4/4)...");
}

TEST_F(ExtractTest, TarMakesNoReportWithinTheFirst100ms) {
  Status st = Ok();
  ASSERT_TRUE(Unpack(false, {Dir("top"), File("top/a", "1"), File("top/b", "2")}, &st));
  ASSERT_TRUE(st) << st.error().Text();
  // A quick unpack reports nothing; a slow machine may see reports, but never
  // two within 100 ms of each other or of the start.
  auto previous = extract_began_;
  // Each recorded report must come at least 100 ms after the one before it, and the first at least
  // 100 ms after the start.
  for (auto at : report_times_) {
    EXPECT_GE(at - previous, std::chrono::milliseconds(100));
    previous = at;
  }
  EXPECT_EQ(ReadFile((target_ / "top/b").string()), "2");
}

TEST_F(ExtractTest, AnUncleanTargetPathStillGetsEverything) {
  std::string archive = tmp_.Sub("a.tar.gz");
  ASSERT_TRUE(testutil::WriteArchive(archive, false, {File("top/a", "1"), Link("top/l", "a")}));
  // This path names the same folder as target_ through a "." part and a trailing slash; both the
  // file and the link must still land there.
  const std::string unclean =
      (around_ / "engines" / "." / "postgresql-15.extracting").string() + "/";
  // A null progress callback is accepted.
  ASSERT_TRUE(extractTarGz(archive, unclean, nullptr));
  EXPECT_EQ(ReadFile((target_ / "top/a").string()), "1");
  EXPECT_EQ(fs::read_symlink(target_ / "top/l"), "a");
  ExpectAroundUnchanged("unclean target");
}

TEST_F(ExtractTest, DamagedOrWrongArchivesFail) {
  std::string junk = tmp_.Sub("junk");
  WriteFile(junk, "this is not an archive at all");
  // Input that does not begin with a gzip header is rejected with that message, and zip rejects it
  // too.
  auto tar = extractTarGz(junk, target_.string(), nullptr);
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().Text(), "gzip: invalid header");
  EXPECT_FALSE(extractZip(junk, target_.string(), nullptr));

  std::string zip = tmp_.Sub("real.zip");
  ASSERT_TRUE(testutil::WriteArchive(zip, true, {File("a", "1")}));
  auto zip_as_tar = extractTarGz(zip, target_.string(), nullptr);
  ASSERT_FALSE(zip_as_tar);
  EXPECT_EQ(zip_as_tar.error().Text(), "gzip: invalid header");

  std::string tgz = tmp_.Sub("cut.tar.gz");
  // 200000 repeated bytes compress well; cutting the compressed file in half ends the stream
  // partway through, and the unpack must fail.
  ASSERT_TRUE(testutil::WriteArchive(tgz, false, {File("a", std::string(200000, 'x'))}));
  std::string bytes = ReadFile(tgz);
  WriteFile(tgz, bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(extractTarGz(tgz, target_.string(), nullptr));
}

}  // namespace
}  // namespace velmora::downloader
