#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/opener.h"
#include "desktop/script_file.h"
#include "desktop/terminal.h"
#include "support/files.h"
#include "support/planted_files.h"
#include "support/temp_dir.h"

namespace velmora::desktop {
namespace {

using testing::ReadFile;

namespace fs = std::filesystem;

// Runs a command and returns its standard output.
std::string Capture(const std::string& cmd) {
  std::string out;
  // popen runs cmd through /bin/sh. If it cannot start, the output is simply empty, so a caller
  // comparing text sees a mismatch rather than an error.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  // Reads 4 KiB at a time until fread returns 0 at the end of the stream; the exit status from
  // pclose is not looked at.
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Splits NUL-separated NAME=VALUE records, the form env -0 writes, so values holding newlines,
// such as the crafted instance name, stay whole. Records without '=' are skipped, and a later
// duplicate name overwrites an earlier one.
std::map<std::string, std::string> ParseEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line, '\0')) {
    // Only the first '=' splits, so any '=' inside a value is kept in the value.
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, which is why the template is a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/velmora-terminal-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Kept so TearDown can restore PATH after tests point it at folders holding stub emulators or
    // helpers.
    saved_path_ = std::getenv("PATH");
    ::unsetenv("TERMINAL");
  }
  // Undoes the process-wide environment changes, then deletes the root with everything written
  // under it, including the command files in tmp.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("TERMINAL");
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string saved_path_;
};

// Each text is wrapped in single quotes, and an embedded quote becomes '\'' (close, escaped quote,
// reopen), so "it's" turns into 'it'\''s'. Substitutions, backticks, double quotes and newlines
// pass through unchanged because sh expands nothing inside single quotes. The empty text still
// yields '' so it stays one argument.
TEST(ShellSingleQuote, QuotesEveryTextLiterally) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf /) `id` \"x\"\nnext", "'$(rm -rf /) `id` \"x\"\nnext'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellSingleQuote(c.in), c.want) << c.in;
}

// The command file, run by sh with a hostile instance name and folder,
// exports exactly PATH, LD_LIBRARY_PATH and VELMORA_INSTANCE and runs nothing
// but the user's shell (here /usr/bin/env, which prints what it received).
TEST_F(TerminalTest, CommandFileRunsNothingButTheShellForHostileValues) {
  std::string pwned = (root_ / "pwned").string();
  // The name first closes a single quote, then tries to run touch on pwned three ways: after a
  // semicolon, through $(...) and through backticks. It ends with a newline to test a multi-line
  // value. If any part of the command file were left unquoted, pwned would exist afterwards.
  std::string hostile = "x'; touch " + pwned + "; echo '$(touch " + pwned + ")`touch " + pwned +
                        "`\"$HOME\"\nnext line";
  // The same text goes into the engine folder name, so bin_dir and the lib folder beside it carry
  // it into PATH and LD_LIBRARY_PATH as well.
  fs::path bin = root_ / ("engines/redis-7 " + hostile) / "bin";
  fs::create_directories(bin);
  TerminalRequest req{.instance_id = "0b0e4c3e-0000-4000-8000-000000000001",
                      .instance_name = hostile,
                      .bin_dir = bin.string(),
                      .data_root = root_.string()};
  std::vector<std::vector<std::string>> launched;
  // The callback only records argv and reports success, so no real terminal starts.
  auto launcher = SystemTerminal([&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return Ok();
  });
  // A stub executable named by $TERMINAL; the expected argv shows it is used with the -e option
  // style.
  fs::path fake_term = root_ / "my-term";
  std::ofstream(fake_term) << "#!/bin/sh\n";
  fs::permissions(fake_term, fs::perms::owner_all);
  ::setenv("TERMINAL", fake_term.c_str(), 1);
  ASSERT_TRUE(launcher->Open(req).has_value());

  // The command file is named from the instance id under data_root/tmp and must be created with
  // mode 0755.
  fs::path script = root_ / "tmp/terminal-0b0e4c3e-0000-4000-8000-000000000001.sh";
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{fake_term.string(), "-e", script.string()}));
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The "user's shell" records the environment it was started with.
  fs::path shell = root_ / "shell";
  fs::path dump = root_ / "env.out";
  std::ofstream(shell) << "#!/bin/sh\nexec env -0 > " << ShellSingleQuote(dump.string()) << "\n";
  fs::permissions(shell, fs::perms::owner_all);
  // env -i starts sh with only PATH and SHELL, so any other variable in the dump was set by the
  // command file; cd fixes PWD to root_.
  std::string cmd = "cd " + ShellSingleQuote(root_.string()) +
                    " && env -i PATH=/usr/bin:/bin SHELL=" + ShellSingleQuote(shell.string()) +
                    " sh " + ShellSingleQuote(script.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(script);

  EXPECT_FALSE(fs::exists(pwned)) << ReadFile(script);
  auto env = ParseEnv(ReadFile(dump));
  std::string lib = (root_ / ("engines/redis-7 " + hostile) / "lib").string();
  // PATH puts bin, then the lib folder beside it, ahead of the inherited PATH. LD_LIBRARY_PATH is
  // lib alone, since none was inherited. SHELL and PWD come from the env -i command line and cd.
  std::map<std::string, std::string> want = {
      {"PATH", bin.string() + ":" + lib + ":/usr/bin:/bin"},
      {"LD_LIBRARY_PATH", lib},
      {"VELMORA_INSTANCE", hostile},
      {"SHELL", shell.string()},
      {"PWD", root_.string()},
  };
  EXPECT_EQ(env, want);
}

// Two opens for one id write the same file. The second must replace the text with the new name,
// and must restore mode 0755 after the test has stripped the execute bits.
TEST_F(TerminalTest, SecondOpenRewritesTheSameFileAndAppendsInheritedLibraryPath) {
  fs::path bin = root_ / "engines/postgresql-15/bin";
  TerminalRequest req{.instance_id = "id1",
                      .instance_name = "pg",
                      .bin_dir = bin.string(),
                      .data_root = root_.string()};
  auto launcher = SystemTerminal([](const std::vector<std::string>&) { return Ok(); });
  // A stub named as one of the searched emulators, made the only file on the PATH set below.
  fs::path fake_term = root_ / "xterm";
  std::ofstream(fake_term) << "#!/bin/sh\n";
  fs::permissions(fake_term, fs::perms::owner_all);
  ::setenv("PATH", root_.c_str(), 1);  // only our fake xterm is found
  ASSERT_TRUE(launcher->Open(req).has_value());
  fs::path script = root_ / "tmp/terminal-id1.sh";
  // Removing the execute bits shows that rewriting sets 0755 again rather than keeping the mode
  // found on disk.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  req.instance_name = "renamed";
  ASSERT_TRUE(launcher->Open(req).has_value());
  std::string text = ReadFile(script);
  EXPECT_NE(text.find("export VELMORA_INSTANCE='renamed'\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ::setenv("PATH", saved_path_.c_str(), 1);
  // SHELL=/usr/bin/printenv makes the command file's final step print its environment. With
  // LD_LIBRARY_PATH=/old inherited, the expected value is the engine lib folder, a colon, then
  // /old.
  std::string out =
      Capture("env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH=/old SHELL=/usr/bin/printenv sh " +
              ShellSingleQuote(script.string()) + " | grep ^LD_LIBRARY_PATH=");
  EXPECT_EQ(out, "LD_LIBRARY_PATH=" + (root_ / "engines/postgresql-15/lib").string() + ":/old\n");
}

// Each case puts one emulator name beside the fallback on a fresh PATH, and that name must win.
// The option placed before the script path differs by emulator: '--', '-x' or '-e'. The last case
// leaves only the fallback.
TEST_F(TerminalTest, EmulatorsArePickedInOrderWithTheirOptionStyle) {
  struct Case {
    std::vector<std::string> present;
    std::string want_name;
    std::vector<std::string> want_tail;
  } cases[] = {
      {{"xterm", "gnome-terminal"}, "gnome-terminal", {"--"}},
      {{"xterm", "xfce4-terminal"}, "xfce4-terminal", {"-x"}},
      {{"xterm", "konsole"}, "konsole", {"-e"}},
      {{"xterm", "x-terminal-emulator"}, "x-terminal-emulator", {"-e"}},
      {{"xterm"}, "xterm", {"-e"}},
  };
  for (const auto& c : cases) {
    // A separate folder for each case, so stubs written for earlier cases are never on the PATH
    // being tested.
    fs::path dir = root_ / ("bin-" + c.want_name);
    fs::create_directories(dir);
    for (const auto& name : c.present) {
      std::ofstream(dir / name) << "#!/bin/sh\n";
      fs::permissions(dir / name, fs::perms::owner_all);
    }
    ::setenv("PATH", dir.c_str(), 1);
    std::vector<std::string> got;
    auto launcher = SystemTerminal([&](const std::vector<std::string>& argv) {
      got = argv;
      return Ok();
    });
    // The request is built positionally: id "i", name "n", bin_dir "/e/bin", data_root root_. The
    // script name therefore becomes terminal-i.sh.
    ASSERT_TRUE(launcher->Open({"i", "n", "/e/bin", root_.string()}).has_value());
    // Exactly three words: the emulator's full path, its option and the command file.
    ASSERT_EQ(got.size(), 3u) << c.want_name;
    EXPECT_EQ(got[0], (dir / c.want_name).string());
    EXPECT_EQ(got[1], c.want_tail[0]);
    EXPECT_EQ(got[2], (root_ / "tmp/terminal-i.sh").string());
  }
}

// PATH names a folder that is never created and SetUp unset TERMINAL, so no candidate exists. The
// error must list what was searched, and the launcher must never run.
TEST_F(TerminalTest, NoEmulatorIsAPlainError) {
  ::setenv("PATH", (root_ / "empty").c_str(), 1);
  bool launched = false;
  auto launcher = SystemTerminal([&](const std::vector<std::string>&) {
    launched = true;
    return Ok();
  });
  auto r = launcher->Open({"i", "n", "/e/bin", root_.string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "failed to open terminal: no terminal emulator found (looked for $TERMINAL, "
            "x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal and xterm)");
  EXPECT_FALSE(launched);
}

TEST_F(TerminalTest, UnwritableScriptFolderIsReportedWithContext) {
  // A regular file named tmp blocks creating the script folder. Only the error's prefix is
  // checked: the terminal context followed by the failed open.
  std::ofstream(root_ / "tmp") << "a file where the folder should be";
  auto launcher = SystemTerminal([](const std::vector<std::string>&) { return Ok(); });
  auto r = launcher->Open({"i", "n", "/e/bin", root_.string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("failed to open terminal: open ")) << r.error().Text();
}

// What stands in the script's place and is not a regular file of its own is
// refused at once: a FIFO does not hold the call, a link is not written
// through.
TEST(WriteScriptFile, RefusesWhatIsNotARegularFileInItsPlaceAtOnce) {
  using velmora::testing::Planted;
  for (Planted what : {Planted::kFifo, Planted::kLinkToFile, Planted::kLinkToDevZero}) {
    SCOPED_TRACE(velmora::testing::PlantedName(what));
    velmora::testing::TempDir tmp;
    const std::string path = tmp.Sub("terminal-i.sh");
    // Plant returns an empty string when it managed to place the kind at path; each kind gets its
    // own temporary folder.
    ASSERT_EQ(velmora::testing::Plant(what, path, "left alone\n"), "");
    Status written = Ok();
    // The write is bounded to ten seconds, so a call that blocks on the FIFO fails the test
    // instead of hanging it.
    velmora::testing::CallWithin(
        std::chrono::seconds(10), [&] { written = WriteScriptFile(tmp.path().string(), path, "x"); },
        what == Planted::kFifo ? std::vector<std::string>{path} : std::vector<std::string>{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Text(), "open " + path + ": not a regular file");
    // For a link to a regular file, the target beside it must keep its planted text, showing
    // nothing was written through the link.
    if (what == Planted::kLinkToFile) {
      std::ifstream in(path + ".target");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "left alone\n");
    }
  }
}

TEST_F(TerminalTest, OpenerPassesTheTargetAsOneArgument) {
  std::vector<std::string> got;
  auto opener = SystemOpener([&](const std::vector<std::string>& argv) {
    got = argv;
    return Ok();
  });
  // The target holds a space, a semicolon and a tilde. It must arrive as a single argv word after
  // xdg-open, so no shell parses it.
  ASSERT_TRUE(opener->Open("/data/my folder; rm -rf ~").has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"xdg-open", "/data/my folder; rm -rf ~"}));
}

TEST_F(TerminalTest, LaunchDetachedStartsTheProgramAndReportsStartErrors) {
  fs::path marker = root_ / "started";
  // sh -c gets the marker path as $0 and touches it. Because the program is detached, the test
  // polls up to 200 times at 10 ms, two seconds in all, for the marker to appear.
  ASSERT_TRUE(LaunchDetached({"/bin/sh", "-c", "touch \"$0\"", marker.string()}).has_value());
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(marker));
  // A path that does not exist must fail at start, with the system's error text in the message.
  auto missing = LaunchDetached({(root_ / "no-such-program").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos)
      << missing.error().Text();
}

// The system opener with a stand-in xdg-open on PATH: how the helper ends
// within the wait decides the answer, and one that keeps running counts as
// opened (a browser that stays) once the wait is over. The cases that end
// get a long wait, so that a slow machine cannot turn a failure into success.
TEST_F(TerminalTest, TheOpenerReportsAHelperThatFailsAtOnce) {
  const struct {
    const char* script;  // the stand-in's body
    std::string error;   // empty: success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "failed to open /data/x: xdg-open exited with status 3"},
      {"kill -KILL $$", "failed to open /data/x: xdg-open ended: signal: killed"},
  };
  ::setenv("PATH", (root_.string() + ":/usr/bin:/bin").c_str(), 1);
  auto patient = SystemOpener([](const std::vector<std::string>& argv) {
    return LaunchHelper(argv, std::chrono::seconds(60));
  });
  for (const auto& c : cases) {
    // Rewritten for each case. A zero exit means success, while a nonzero status and death by
    // SIGKILL each map to their own error text.
    std::ofstream(root_ / "xdg-open") << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(root_ / "xdg-open", fs::perms::owner_all);
    auto opened = patient->Open("/data/x");
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value()) << c.script << ": " << opened.error().Text();
    } else {
      ASSERT_FALSE(opened.has_value()) << c.script;
      EXPECT_EQ(opened.error().Text(), c.error);
    }
  }

  // Still running when the (default) wait ends: opened.
  const fs::path pid_file = root_ / "helper.pid";
  std::ofstream(root_ / "xdg-open")
      << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 60\n";
  const auto began = std::chrono::steady_clock::now();
  // SystemOpener with no argument uses its default launcher. The call must take at least
  // kHelperGrace and still report success.
  EXPECT_TRUE(SystemOpener()->Open("/data/x").has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - began, kHelperGrace);
  const pid_t helper = std::stoi(ReadFile(pid_file));
  // Signal 0 only checks that the process exists; the helper is then killed so it does not outlive
  // the test.
  EXPECT_EQ(::kill(helper, 0), 0) << "the helper still runs";
  ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace velmora::desktop
