// Times one engine install the application's way (downloader::Download:
// transfer, SHA-256 check, unpack, wrapper lift, post-unpack treatment)
// against the shell's way on the same archive from the same local server:
//   curl -s -o FILE URL && sha256sum FILE && tar xzf FILE -C DIR
// Rounds alternate between the two; the medians and their ratio are printed
// and written to BUILD/artifacts/bench-download.txt. The goal is <= 1.1.
//
//   velmora-bench-download [ROUNDS]   (default 7)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "downloader/downloader.h"
#include "figures.h"
#include "support/enginedist.h"

namespace {

namespace fs = std::filesystem;
using velmora::bench::Clock;
using velmora::bench::Median;

// Single-quoted for sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto dist = velmora::testing::EngineDist::Start();
  if (!dist) {
    std::fprintf(stderr, "bench: %s\n", dist.error().Text().c_str());
    return 1;
  }
  const auto* pg = (*dist)->Find("postgresql");
  if (!pg) {
    std::fprintf(stderr, "bench: no PostgreSQL archive\n");
    return 1;
  }
  std::string work_tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  if (!mkdtemp(work_tmpl.data())) return 1;
  const fs::path work = work_tmpl;
  fs::create_directories(work / "engines");

  std::vector<double> ours, shell;
  for (int i = 0; i < rounds; ++i) {
    // The application's way.
    const std::string install = (work / "engines" / fmt::format("postgresql-{}", i)).string();
    auto t0 = Clock::now();
    auto st = velmora::downloader::Download(pg->url, pg->sha256, install, nullptr);
    auto t1 = Clock::now();
    if (!st) {
      std::fprintf(stderr, "bench: download: %s\n", st.error().Text().c_str());
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    // The shell's way.
    const fs::path file = work / fmt::format("pg-{}.tar.gz", i);
    const fs::path dir = work / fmt::format("shell-{}", i);
    fs::create_directories(dir);
    std::string cmd =
        fmt::format("curl -s -f -o {0} {1} && sha256sum {0} >/dev/null && tar xzf {0} -C {2}",
                    Quote(file.string()), Quote(pg->url), Quote(dir.string()));
    auto t2 = Clock::now();
    int rc = std::system(cmd.c_str());
    auto t3 = Clock::now();
    if (rc != 0) {
      std::fprintf(stderr, "bench: shell pipeline failed (%d)\n", rc);
      return 1;
    }
    shell.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    std::error_code ec;
    fs::remove_all(install, ec);
    fs::remove_all(dir, ec);
    fs::remove(file, ec);
  }
  std::error_code ec;
  fs::remove_all(work, ec);

  const double a = Median(ours), b = Median(shell);
  std::string report = fmt::format(
      "engine download benchmark: {} ({:.1f} MB), {} rounds, medians\n"
      "  downloader (transfer + SHA-256 + unpack + prepare): {:.0f} ms\n"
      "  curl -o + sha256sum + tar xzf:                       {:.0f} ms\n"
      "  ratio: {:.2f} (goal <= 1.1)\n",
      pg->url_path, pg->size / 1e6, rounds, a, b, a / b);
  std::fputs(report.c_str(), stdout);
  fs::create_directories(fs::path(VELMORA_BINARY_DIR) / "artifacts", ec);
  std::ofstream(fs::path(VELMORA_BINARY_DIR) / "artifacts" / "bench-download.txt") << report;
  return 0;
}
