// The windowless shell as a process of its own, seen from outside: what big
// bridge calls made it take goes back once they are answered.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/app_process.h"
#include "support/big_messages.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

const std::string kShell = VELMORA_HEADLESS_SHELL;

// The resident size of a process in KiB, from its status file.
std::optional<long> ResidentKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

TEST(HeadlessShellMemory, BigCallsGiveTheirMemoryBackOnceAnswered) {
  TempDir tmp;
  std::vector<std::string> env = {"VELMORA_DATA_DIR=" + tmp.Sub("data"), "HOME=" + tmp.Sub("home"),
                                  "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                  // Nothing answers here: the manifest stays the embedded one.
                                  "VELMORA_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
  AppProcess shell({kShell}, env);
  auto url = shell.ReadLine(60s);
  ASSERT_TRUE(url) << shell.Errors();
  const std::string host = url->substr(0, url->find('/', 7));
  const std::string token = url->substr(url->find("token=") + 6);

  // Each call on a client of its own: a round's calls run at once, on
  // different threads of the shell.
  auto call = [&](const std::string& message) {
    httplib::Client client(host);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);
    auto res = client.Post("/__velmora/call", {{"X-Velmora-Token", token}}, message, "text/plain");
    return res && res->status == 200 && res->body.starts_with("{\"id\":");
  };
  auto round = [&](const std::vector<std::string>& messages) {
    std::vector<char> answered(messages.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      threads.emplace_back([&, i] { answered[i] = call(messages[i]) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_TRUE(answered[i]) << messages[i].substr(0, 60);
    }
  };

  const std::vector<std::string> small(5, R"({"id":1,"method":"GetAppVersion","args":[]})");
  round(small);
  round(small);
  const std::optional<long> before = ResidentKiB(shell.pid());
  ASSERT_TRUE(before);

  // Answered and refused, at each step of the reading.
  const std::vector<std::string> big = velmora::testing::BigBridgeMessages();
  for (int i = 0; i < 3; ++i) round(big);

  // Once idle the shell holds what it held before, give or take 100 MB: the
  // allocator may hand memory back a moment after the reply.
  constexpr long kSlackKiB = 100 * 1000 * 1000 / 1024;
  std::optional<long> after;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    std::this_thread::sleep_for(100ms);  // a polling step, not a wait for something
    round(small);
    after = ResidentKiB(shell.pid());
    ASSERT_TRUE(after);
  } while (*after - *before > kSlackKiB && std::chrono::steady_clock::now() < deadline);
  EXPECT_LE(*after - *before, kSlackKiB)
      << "resident " << *before / 1024 << " MiB before, " << *after / 1024 << " MiB after";

  shell.Signal(SIGTERM);
  EXPECT_TRUE(shell.WaitExit(60s)) << "the shell did not end on SIGTERM";
}

}  // namespace
}  // namespace velmora::testing
