/*
 * Tests how BrowserOpener hands addresses to the system. With a launcher that records each
 * argument vector, it checks that one https release address reaches xdg-open unsplit and that
 * every listed address is refused without a launch. A launcher failure must come back as an error
 * naming the address. The default opener must start the first xdg-open found on PATH with one
 * argument and reap it.
 */
#include "shell/opener.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

// Held through a shared_ptr so the recording launcher copied into the opener and the final check
// share one list.
struct Launches {
  std::mutex mu;
  std::vector<std::vector<std::string>> argvs;
};

TEST(BrowserOpenerTest, HandsSafeAddressesToXdgOpenAsOneArgument) {
  auto launches = std::make_shared<Launches>();
  BrowserOpener opener(desktop::SystemOpener([launches](const std::vector<std::string>& argv) {
    std::lock_guard lock(launches->mu);
    launches->argvs.push_back(argv);
    return Ok();
  }));
  // The query and fragment must pass along with the address.
  ASSERT_TRUE(opener.Open("https://velmora.dev/releases/v0.2.1?tab=notes#top").has_value());
  for (const char* url : {"javascript:alert(1)", "https://x.test/$(touch /tmp/x)", "file:///etc",
                          "https://", "", "https://a.test/?a=1&b=2", "smb://host/share",
                          "sftp://host/f", "apt:velmora", "mailto:a@b.test"}) {
    auto refused = opener.Open(url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().Text(), "unsafe address refused");
  }
  // Only one launch was recorded, so none of the refused addresses reached the launcher, and the
  // address stayed one argument after the program name.
  EXPECT_EQ(launches->argvs,
            (std::vector<std::vector<std::string>>{
                {"xdg-open", "https://velmora.dev/releases/v0.2.1?tab=notes#top"}}));
}

TEST(BrowserOpenerTest, AStartFailureIsReported) {
  BrowserOpener opener(desktop::SystemOpener(
      [](const std::vector<std::string>&) -> Status { return Fail(Error("no such program")); }));
  auto opened = opener.Open("https://velmora.dev/");
  ASSERT_FALSE(opened.has_value());
  // The launcher's own message is kept, after "failed to open <address>: ".
  EXPECT_EQ(opened.error().Text(), "failed to open https://velmora.dev/: no such program");
}

// The whole road with a stand-in xdg-open found on PATH: one argument, and the
// child does not linger as a zombie.
TEST(BrowserOpenerTest, TheRealOpenerIsStartedAndReaped) {
  testing::TempDir dir;
  std::string log = dir.Sub("opened.log");
  {
    std::ofstream script(dir.Sub("xdg-open"));
    // Each run appends one line "count|first argument|own pid", so the test can check the argument
    // count and later look for the process in /proc.
    script << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"$$\" >> '" << log << "'\n";
  }
  ::chmod(dir.Sub("xdg-open").c_str(), 0755);
  // Putting the temporary folder first makes the opener's PATH lookup find this script before any
  // installed xdg-open.
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

  BrowserOpener opener;
  ASSERT_TRUE(opener.Open("https://127.0.0.1:9/docs?page=2").has_value());
  std::string line;
  // Polls up to 300 × 10 ms = 3 s, until the log holds a whole line ending in a newline.
  for (int i = 0; i < 300 && (line.empty() || line.back() != '\n'); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    line = text.str();
  }
  ASSERT_TRUE(line.starts_with("1|https://127.0.0.1:9/docs?page=2|")) << line;
  // The pid is the text after the last '|', and pop_back drops the trailing newline.
  std::string pid = line.substr(line.rfind('|') + 1);
  pid.pop_back();
  bool gone = false;
  // A zombie keeps its /proc entry until its parent waits for it, so an entry still present after
  // 3 s means the child was never reaped.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the opener " << pid << " was not reaped";
}

}  // namespace
}  // namespace velmora::shell
