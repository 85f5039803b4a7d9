// The Linux installer, run for real: a temporary install folder holds a fake
// application (a shell script), a process stands in for the running
// application, and the installer swaps the folder and relaunches it once that
// process has ended.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "paths/paths.h"
#include "raw_http_server.h"
#include "support/run_program.h"
#include "updater/check.h"
#include "updater/download.h"
#include "updater/install.h"
#include "updater/install_scripts.h"
#include "updater/platform.h"
#include "updater_fixture.h"

extern char** environ;

namespace velmora::updater {
namespace {

using testing::RunProgram;

namespace fs = std::filesystem;
using test_http::RawHttpServer;
using test_http::RawReply;
using test_http::RawRequest;
using ::testing::StartsWith;

// A process standing in for the running application; killed and reaped on
// End() or at the latest in the destructor.
class StandIn {
 public:
  StandIn() {
    char sleep_arg[] = "sleep";
    char secs[] = "60";
    char* argv[] = {sleep_arg, secs, nullptr};
    posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ);
  }
  ~StandIn() { End(); }
  pid_t pid() const { return pid_; }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// Makes every folder under the roots writable again when it goes, so that a
// test's read-only folders never outlive it.
struct Writable {
  std::vector<fs::path> roots;
  ~Writable() {
    for (const fs::path& r : roots) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(r, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec))
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
  }
};

class LinuxInstallTest : public UpdaterTest {
 protected:
  LinuxInstallTest()
      : root_(data_.path() / "root"),
        path_env_("PATH", (data_.path() / "root" / "bin").string() + ":" + std::getenv("PATH")) {
    fs::create_directories(root_ / "bin");
    // xdg-open stand-in: records what it was asked to show.
    WriteExecutable(root_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" +
                                                    (root_ / "revealed.txt").string() + "'\n");
  }
  ~LinuxInstallTest() override { SetInstallTargetForTesting("", 0); }

  static void WriteExecutable(const fs::path& p, const std::string& text) {
    WriteFile(p.string(), text);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }

  // An installed application folder: the executable `velmora` (a script that
  // writes its version to relaunched.txt) and the marker.
  fs::path InstallApp(const fs::path& apps_dir, const std::string& version) {
    fs::path folder = apps_dir / "Velmora";
    fs::create_directories(folder);
    WriteExecutable(folder / "velmora", AppScript(version));
    WriteFile((folder / kAppMarker).string(), "com.velmora.app\n");
    return folder;
  }
  std::string AppScript(const std::string& version) {
    return "#!/bin/sh\necho " + version + " > '" + (root_ / "relaunched.txt").string() + "'\n";
  }

  // The application package of `version`, made by the packaging tool.
  std::string BuildPackage(const std::string& version) {
    fs::path work = root_ / ("pkg-" + version);
    fs::create_directories(work);
    WriteExecutable(work / "velmora", AppScript(version));
    std::string out = (work / "package.tar.gz").string();
    EXPECT_EQ(RunProgram({"bash", std::string(VELMORA_SOURCE_DIR) + "/tools/package-app.sh",
                          (work / "velmora").string(), out}),
              0);
    return ReadFile(out);
  }

  // Puts a package where a finished download leaves it and caches the
  // release that names it (with its digest, or without).
  std::string StagePackage(const std::string& bytes, bool with_digest = true,
                           const std::string& name = "Velmora-0.3.0-linux.tar.gz") {
    auto release = std::make_shared<ReleaseInfo>();
    release->has_update = true;
    release->current_version = "0.2.1-beta";
    release->latest_version = "0.3.0";
    release->release_url = "https://h/releases/" + name;
    if (with_digest) release->sha256 = Sha256Of(bytes, data_);
    EXPECT_TRUE(paths::EnsureDirectories());
    const std::string path = PackagePath(*release);
    WriteFile(path, bytes);
    SetCachedReleaseInfo(release);
    return path;
  }

  static void MakeReadOnly(const fs::path& dir) {
    fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  // A read-only folder holding notes.txt.
  static void AddReadOnlyFolder(const fs::path& dir) {
    fs::create_directories(dir);
    WriteFile((dir / "notes.txt").string(), "kept by the old version\n");
    MakeReadOnly(dir);
  }
  // Stages a complete package of 0.3.0 whose application folder is read-only
  // (made under `src`); its path.
  std::string StageReadOnlyPackage(const fs::path& src) {
    fs::create_directories(src / "Velmora");
    WriteExecutable(src / "Velmora" / "velmora", AppScript("0.3.0"));
    WriteFile((src / "Velmora" / kAppMarker).string(), "com.velmora.app\n");
    MakeReadOnly(src / "Velmora");
    EXPECT_EQ(
        RunProgram({"tar", "-czf", (root_ / "ro.tar.gz").string(), "-C", src.string(), "Velmora"}),
        0);
    return StagePackage(ReadFile((root_ / "ro.tar.gz").string()));
  }

  std::string Revealed() const { return ReadFile((root_ / "revealed.txt").string()); }
  std::string Relaunched() const { return ReadFile((root_ / "relaunched.txt").string()); }
  bool NoStagingLeft(const fs::path& apps_dir) const {
    for (const auto& e : fs::directory_iterator(apps_dir)) {
      if (e.path().filename().string().starts_with(".velmora-update-")) return false;
    }
    return true;
  }

  fs::path root_;
  velmora::testing::ScopedEnv path_env_;
};

TEST_F(LinuxInstallTest, CheckDownloadInstallSwapsTheFolderAndRelaunches) {
  const fs::path apps = root_ / "apps";
  const fs::path folder = InstallApp(apps, "0.2.1-beta");
  const std::string package = BuildPackage("0.3.0");
  const std::string sha = Sha256Of(package, data_);

  RawHttpServer server([&](const RawRequest& req) {
    RawReply r;
    if (req.path == "/manifest.json") {
      r.body = ManifestJSON("0.3.0", server.URL("/releases/Velmora-0.3.0-linux.tar.gz"), sha);
    } else {
      r.body = package;
    }
    return r;
  });
  manifest::SetManifestURLsForTesting(server.URL("/manifest.json"), DeadURL());

  Result<ReleaseInfoPtr> check = CheckForUpdates("0.2.1-beta");
  ASSERT_TRUE(check) << check.error().Text();
  ASSERT_TRUE((*check)->has_update);
  DownloadResult dl = DownloadUpdate("0.2.1-beta", nullptr);
  ASSERT_FALSE(dl.error) << dl.error->Text();

  StandIn app;
  SetInstallTargetForTesting((folder / "velmora").string(), app.pid());
  ASSERT_TRUE(FindReadyPackage());
  Status st = ApplyUpdate();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(GetCurrentProgress().phase, "installing");
  EXPECT_EQ(GetCurrentProgress().target_file, dl.progress->target_file);

  // Nothing is touched while the application still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(ReadFile((folder / "velmora").string()), AppScript("0.2.1-beta"));
  EXPECT_FALSE(fs::exists(root_ / "relaunched.txt"));

  app.End();
  ASSERT_TRUE(WaitFor([&] { return Relaunched() == "0.3.0\n"; }, std::chrono::seconds(30)))
      << "relaunched: [" << Relaunched() << "] revealed: [" << Revealed() << "]";
  EXPECT_EQ(ReadFile((folder / "velmora").string()), AppScript("0.3.0"));
  EXPECT_TRUE(fs::exists(folder / kAppMarker));
  EXPECT_TRUE(WaitFor([&] { return NoStagingLeft(apps); }, std::chrono::seconds(15)));
  EXPECT_EQ(Revealed(), "");
  EXPECT_TRUE(fs::exists(dl.progress->target_file)) << "the package stays";
}

TEST_F(LinuxInstallTest, HostilePathsRunNothing) {
  const std::string evil = "x\"y $(touch pwned1) `touch pwned2` '$HOME";
  const fs::path apps = root_ / ("apps " + evil);
  const fs::path folder = InstallApp(apps, "0.2.1-beta");
  velmora::testing::ScopedEnv data_env("VELMORA_DATA_DIR", (root_ / ("data " + evil)).string());
  const std::string package_path = StagePackage(BuildPackage("0.3.0"));
  ASSERT_THAT(package_path, ::testing::HasSubstr("$(touch pwned1)"));

  ScopedCwd cwd(root_);
  StandIn app;
  SetInstallTargetForTesting((folder / "velmora").string(), app.pid());
  Status st = ApplyUpdate();
  ASSERT_TRUE(st) << st.error().Text();
  app.End();
  ASSERT_TRUE(WaitFor([&] { return Relaunched() == "0.3.0\n"; }, std::chrono::seconds(30)))
      << "revealed: [" << Revealed() << "]";
  EXPECT_EQ(ReadFile((folder / "velmora").string()), AppScript("0.3.0"));
  EXPECT_FALSE(fs::exists(root_ / "pwned1"));
  EXPECT_FALSE(fs::exists(root_ / "pwned2"));
  EXPECT_TRUE(WaitFor([&] { return NoStagingLeft(apps); }, std::chrono::seconds(15)));
}

TEST_F(LinuxInstallTest, HostilePackageShownToTheUserRunsNothing) {
  const fs::path folder = InstallApp(root_ / "apps", "0.2.1-beta");
  ASSERT_TRUE(paths::EnsureDirectories());
  const std::string hostile = paths::UpdatesRoot() + "/a\"b$(touch pwned1)`touch pwned2`.tar.gz";
  WriteFile(hostile, "not verified");
  UpdateProgress ready;
  ready.phase = "ready";
  ready.target_file = hostile;
  updateProgressState(ready, nullptr);

  ScopedCwd cwd(root_);
  SetInstallTargetForTesting((folder / "velmora").string(), ::getpid());
  Status st = ApplyUpdate();  // no digest known: shown, not installed
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(WaitFor([&] { return Revealed() == hostile; }, std::chrono::seconds(30)))
      << "revealed: [" << Revealed() << "]";
  EXPECT_FALSE(fs::exists(root_ / "pwned1"));
  EXPECT_FALSE(fs::exists(root_ / "pwned2"));
  EXPECT_EQ(ReadFile((folder / "velmora").string()), AppScript("0.2.1-beta"));
  EXPECT_EQ(GetCurrentProgress().phase, "installing");
}

TEST_F(LinuxInstallTest, PackageWithoutTheApplicationIsShownAndTheOldFolderStays) {
  const fs::path apps = root_ / "apps";
  const fs::path folder = InstallApp(apps, "0.2.1-beta");
  // A folder with the executable but without the marker.
  fs::create_directories(root_ / "bad" / "Velmora");
  WriteExecutable(root_ / "bad" / "Velmora" / "velmora", AppScript("6.6.6"));
  ASSERT_EQ(RunProgram({"tar", "-czf", (root_ / "bad.tar.gz").string(), "-C",
                        (root_ / "bad").string(), "Velmora"}),
            0);
  const std::string package_path = StagePackage(ReadFile((root_ / "bad.tar.gz").string()));

  StandIn app;
  SetInstallTargetForTesting((folder / "velmora").string(), app.pid());
  ASSERT_TRUE(ApplyUpdate());
  app.End();
  ASSERT_TRUE(WaitFor([&] { return Revealed() == package_path; }, std::chrono::seconds(30)));
  EXPECT_EQ(ReadFile((folder / "velmora").string()), AppScript("0.2.1-beta"));
  EXPECT_TRUE(NoStagingLeft(apps));
  EXPECT_FALSE(fs::exists(root_ / "relaunched.txt"));
}

// The package is complete, so the old folder is moved aside, but its new
// folder cannot take the old one's place: the package's folder is read-only,
// and a folder moves to another parent only when its ".." can be rewritten.
// The old folder must come back, the very same one, and the package be shown.
TEST_F(LinuxInstallTest, NewFolderThatCannotMoveInPutsTheOldOneBack) {
  if (::geteuid() == 0) GTEST_SKIP() << "root moves read-only folders";
  const fs::path apps = root_ / "apps";
  const fs::path folder = InstallApp(apps, "0.2.1-beta");
  const fs::path src = root_ / "readonly";
  // The read-only folders (the package's, and its copy unpacked beside the
  // application) are made removable again however the test ends.
  Writable writable{{src, apps}};
  const std::string package_path = StageReadOnlyPackage(src);

  struct stat before {};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  StandIn app;
  SetInstallTargetForTesting((folder / "velmora").string(), app.pid());
  ASSERT_TRUE(ApplyUpdate());
  app.End();
  ASSERT_TRUE(WaitFor([&] { return Revealed() == package_path; }, std::chrono::seconds(30)))
      << "revealed: [" << Revealed() << "] relaunched: [" << Relaunched() << "]";

  struct stat after {};
  ASSERT_EQ(::stat(folder.c_str(), &after), 0) << "the old folder is back in place";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the very folder that was moved aside";
  EXPECT_TRUE(after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
              after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      << "the old folder was moved aside and back, not left alone";
  EXPECT_EQ(ReadFile((folder / "velmora").string()), AppScript("0.2.1-beta"));
  EXPECT_EQ(ReadFile((folder / kAppMarker).string()), "com.velmora.app\n");
  EXPECT_FALSE(fs::exists(root_ / "relaunched.txt"));
  for (const auto& e : fs::directory_iterator(apps)) {
    EXPECT_EQ(e.path(), folder) << "the staging folder is left behind";
  }
}

// The old application holds a read-only folder (as a package may unpack one):
// after a successful swap the staging folder, the old version in it
// included, is gone all the same.
TEST_F(LinuxInstallTest, ASwapCleansUpAnOldFolderWithReadOnlyContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes read-only content anyway";
  const fs::path apps = root_ / "apps";
  const fs::path folder = InstallApp(apps, "0.2.1-beta");
  Writable writable{{apps}};
  AddReadOnlyFolder(folder / "share" / "locked");
  StagePackage(BuildPackage("0.3.0"));

  StandIn app;
  SetInstallTargetForTesting((folder / "velmora").string(), app.pid());
  ASSERT_TRUE(ApplyUpdate());
  app.End();
  ASSERT_TRUE(WaitFor([&] { return Relaunched() == "0.3.0\n"; }, std::chrono::seconds(30)))
      << "revealed: [" << Revealed() << "]";
  EXPECT_TRUE(WaitFor([&] { return NoStagingLeft(apps); }, std::chrono::seconds(15)))
      << "the staging folder and the old version in it are left behind";
  EXPECT_FALSE(fs::exists(folder / "share"));
  EXPECT_EQ(Revealed(), "");
}

// The new folder cannot move in (its folder is read-only) and then the old
// one cannot move back either (a stand-in mv refuses exactly that move). The
// old folder, read-only content and all, is then the only copy of the
// application: it stays in the staging folder, untouched, and nothing else
// happens.
TEST_F(LinuxInstallTest, AnOldFolderThatCannotMoveBackIsKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "root moves read-only folders";
  const fs::path apps = root_ / "apps";
  const fs::path folder = InstallApp(apps, "0.2.1-beta");
  const fs::path src = root_ / "readonly";
  Writable writable{{src, apps}};
  AddReadOnlyFolder(folder / "locked");
  StageReadOnlyPackage(src);
  // mv, except for moving a staged old folder back; every call is noted.
  const fs::path moves = root_ / "moves.txt";
  WriteExecutable(root_ / "bin" / "mv",
                  "#!/bin/sh\necho \"$2\" >> '" + moves.string() +
                      "'\ncase \"$2\" in */old) exit 1 ;; esac\nexec /bin/mv \"$@\"\n");

  StandIn app;
  SetInstallTargetForTesting((folder / "velmora").string(), app.pid());
  ASSERT_TRUE(ApplyUpdate());
  app.End();
  // Three moves: the old folder aside, the new one in (refused by the
  // system), the old one back (refused by the stand-in).
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string m = ReadFile(moves.string());
        return std::count(m.begin(), m.end(), '\n') >= 3;
      },
      std::chrono::seconds(30)))
      << "moves: [" << ReadFile(moves.string()) << "]";
  fs::path old;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& e : fs::directory_iterator(apps)) {
          if (e.path().filename().string().starts_with(".velmora-update-") &&
              fs::exists(e.path() / "old") && !fs::exists(e.path() / "new")) {
            old = e.path() / "old";
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(15)))
      << "the old folder is gone";
  EXPECT_EQ(ReadFile((old / "velmora").string()), AppScript("0.2.1-beta"));
  EXPECT_EQ(ReadFile((old / kAppMarker).string()), "com.velmora.app\n");
  EXPECT_EQ(ReadFile((old / "locked" / "notes.txt").string()), "kept by the old version\n");
  EXPECT_EQ(fs::status(old / "locked").permissions() & fs::perms::owner_write, fs::perms::none)
      << "the old folder was made removable";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(root_ / "relaunched.txt"));
  EXPECT_EQ(Revealed(), "") << "the package is not offered over a missing application";
}

TEST_F(LinuxInstallTest, ArchiveWritingThroughALinkTouchesNothingOutside) {
  const fs::path apps = root_ / "apps";
  const fs::path folder = InstallApp(apps, "0.2.1-beta");
  // Velmora/ is complete, but a link out of the staging folder comes first,
  // followed by a file written through it.
  fs::path src = root_ / "evil";
  fs::create_directories(src / "Velmora");
  WriteExecutable(src / "Velmora" / "velmora", AppScript("6.6.6"));
  WriteFile((src / "Velmora" / kAppMarker).string(), "");
  fs::create_directory_symlink(root_ / "outside", src / "link");
  fs::path src2 = root_ / "evil2";
  fs::create_directories(src2 / "link");
  WriteFile((src2 / "link" / "planted").string(), "x");
  ASSERT_EQ(RunProgram({"tar", "-czf", (root_ / "evil.tar.gz").string(), "-C", src.string(), "link",
                        "Velmora", "-C", src2.string(), "link/planted"}),
            0);
  fs::create_directories(root_ / "outside");
  const std::string package_path = StagePackage(ReadFile((root_ / "evil.tar.gz").string()));

  StandIn app;
  SetInstallTargetForTesting((folder / "velmora").string(), app.pid());
  ASSERT_TRUE(ApplyUpdate());
  app.End();
  ASSERT_TRUE(WaitFor([&] { return Revealed() == package_path; }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  EXPECT_EQ(ReadFile((folder / "velmora").string()), AppScript("0.2.1-beta"));
  EXPECT_TRUE(NoStagingLeft(apps));
}

// Only a gzip-compressed tar is installed here; a verified package of any
// other kind is shown to the user and the application stays as it is.
TEST_F(LinuxInstallTest, PackageOfAnotherKindIsShown) {
  const fs::path folder = InstallApp(root_ / "apps", "0.2.1-beta");
  for (const std::string name : {"Velmora-0.3.0.zip", "Velmora-0.3.0.dmg", "Velmora-0.3.0.pkg"}) {
    std::remove((root_ / "revealed.txt").c_str());
    ResetState();
    const std::string package_path = StagePackage(BuildPackage("0.3.0"), true, name);
    StandIn app;
    SetInstallTargetForTesting((folder / "velmora").string(), app.pid());
    ASSERT_TRUE(ApplyUpdate()) << name;
    ASSERT_TRUE(WaitFor([&] { return Revealed() == package_path; }, std::chrono::seconds(30)))
        << name << " revealed: [" << Revealed() << "]";
    app.End();
    EXPECT_EQ(ReadFile((folder / "velmora").string()), AppScript("0.2.1-beta")) << name;
  }
  EXPECT_TRUE(NoStagingLeft(root_ / "apps"));
}

TEST_F(LinuxInstallTest, UnmarkedFolderGetsThePackageShown) {
  fs::create_directories(root_ / "usr-bin");
  WriteExecutable(root_ / "usr-bin" / "velmora", AppScript("0.2.1-beta"));
  const std::string package_path = StagePackage(BuildPackage("0.3.0"));
  SetInstallTargetForTesting((root_ / "usr-bin" / "velmora").string(), ::getpid());
  ASSERT_TRUE(ApplyUpdate());
  ASSERT_TRUE(WaitFor([&] { return Revealed() == package_path; }, std::chrono::seconds(30)));
  EXPECT_EQ(ReadFile((root_ / "usr-bin" / "velmora").string()), AppScript("0.2.1-beta"));
}

// However the program was started (here: as ./velmora from its folder), the
// folder is found from the system's absolute path of the running executable.
TEST_F(LinuxInstallTest, RunningExecutableIsTheSystemsAbsolutePath) {
  autostart::SetExecutablePath("./velmora");
  Result<std::string> exe = platform::RunningExecutable();
  autostart::SetExecutablePath("");
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_TRUE(fs::path(*exe).is_absolute()) << *exe;
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe").string());
}

// ---- what must hold before anything is stopped -------------------------------

TEST_F(LinuxInstallTest, NothingReadyIsAnError) {
  Result<ReadyPackage> r = FindReadyPackage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no update package is ready to install");
  Status st = ApplyUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no update package is ready to install");
  EXPECT_EQ(GetCurrentProgress().phase, "idle");

  UpdateProgress err;
  err.phase = "error";
  err.error = "Download failed: x";
  updateProgressState(err, nullptr);
  EXPECT_EQ(FindReadyPackage().error().Text(), "no update package is ready to install");
}

TEST_F(LinuxInstallTest, MissingTargetFileIsNotFound) {
  UpdateProgress p;
  p.phase = "downloading";
  p.target_file = data_.Sub("gone.tar.gz");
  updateProgressState(p, nullptr);
  Result<ReadyPackage> r = FindReadyPackage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "update package file not found: stat " + p.target_file + ": no such file or directory");
  EXPECT_FALSE(ApplyUpdate());
  EXPECT_EQ(GetCurrentProgress(), p);
}

TEST_F(LinuxInstallTest, AfterARestartTheCachedReleaseFindsItsPackage) {
  const std::string bytes = BuildPackage("0.3.0");
  const std::string path = StagePackage(bytes);
  Result<ReadyPackage> r = FindReadyPackage();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->path, path);
  EXPECT_EQ(r->sha256, Sha256Of(bytes, data_));
  EXPECT_EQ(GetCurrentProgress().phase, "ready");
}

TEST_F(LinuxInstallTest, TamperedPackageIsRefusedBeforeAnythingStops) {
  const std::string path = StagePackage(BuildPackage("0.3.0"));
  UpdateProgress ready;
  ready.phase = "ready";
  ready.target_file = path;
  updateProgressState(ready, nullptr);
  WriteFile(path, "tampered");
  Result<ReadyPackage> r = FindReadyPackage();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("integrity check failed: checksum mismatch: expected "));
  EXPECT_FALSE(ApplyUpdate());
  EXPECT_EQ(GetCurrentProgress().phase, "ready");
}

}  // namespace
}  // namespace velmora::updater
