#include "shell/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

std::string ReadWhenPresent(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty() && text.str().back() == '\n') return text.str();
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

bool Gone(pid_t pid) {
  // A child nobody reaped would linger as a zombie with its /proc entry.
  for (int i = 0; i < 200; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = dir_.Sub("fake-open");
    log_ = dir_.Sub("opened.log");
    std::ofstream script(fake_);
    // Records its argument count, its arguments and its process group.
    script << "#!/bin/sh\n"
           << "pgid=$(cut -d' ' -f5 /proc/$$/stat)\n"
           << "printf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$$\" \"$pgid\" >> '" << log_ << "'\n";
    script.close();
    ::chmod(fake_.c_str(), 0755);
  }

  testing::TempDir dir_;
  std::string fake_;
  std::string log_;
};

TEST_F(OpenerTest, PassesTheAddressAsOneArgumentInItsOwnGroupAndReapsIt) {
  BrowserOpener opener(fake_);
  auto pid = opener.Open("https://127.0.0.1:9/docs?page=2#top");
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  std::string line = ReadWhenPresent(log_);
  EXPECT_EQ(line, "1|https://127.0.0.1:9/docs?page=2#top|" + std::to_string(*pid) + "|" +
                      std::to_string(*pid) + "\n");
  EXPECT_TRUE(Gone(*pid)) << "the opener was not reaped";
}

TEST_F(OpenerTest, RefusesUnsafeAddressesWithoutStartingAnything) {
  BrowserOpener opener(fake_);
  for (const char* url :
       {"javascript:alert(1)", "https://x.test/$(touch /tmp/x)", "file:///etc", "https://", ""}) {
    auto pid = opener.Open(url);
    ASSERT_FALSE(pid.has_value()) << url;
    EXPECT_EQ(pid.error().Text(), "unsafe address refused");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(OpenerTest, AMissingOpenerIsAnError) {
  BrowserOpener opener(dir_.Sub("no-such-opener"));
  auto pid = opener.Open("https://127.0.0.1:9/");
  ASSERT_FALSE(pid.has_value());
  EXPECT_TRUE(pid.error().Text().starts_with("open in browser: ")) << pid.error().Text();
}

}  // namespace
}  // namespace velmora::shell
