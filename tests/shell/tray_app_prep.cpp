// Prepares a data root for the application's session test and serves the
// local engine distribution while the test runs: the instance manager, used
// directly, downloads the engines from that distribution and creates one
// stopped instance per engine named on the command line, then closes its
// store so the application can open it. Nothing here is part of the shipped
// program.
//
// Usage: shell_tray_app_prep [--start] ENGINE...   (the data root comes from
// the environment, as for the application); --start leaves the instances
// running (the memory benchmark's idle measure with running rows)
// Lines on standard output:
//   MANIFEST <url>                          the distribution's manifest
//   ROOT <data root>                        where the application keeps its data
//   INSTANCE <id> <engine> <port> <folder>  one created instance; folder: its engine's
//   READY                                   the store is closed
// The distribution stays served until standard input ends.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "manager/manager.h"
#include "paths/paths.h"
#include "support/enginedist.h"
#include "support/free_port.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "prep: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  auto dist = testing::EngineDist::Start();
  if (!dist) return Fail(dist.error().Text());
  ::setenv("VELMORA_MANIFEST_URL", (*dist)->ManifestUrl().c_str(), 1);
  std::printf("MANIFEST %s\nROOT %s\n", (*dist)->ManifestUrl().c_str(),
              paths::AppDataRoot().c_str());
  std::fflush(stdout);

  {
    auto m = manager::New(manager::Options{});
    if (!m) return Fail("manager: " + m.error().Text());
    (*m)->WaitForBackgroundTasks();  // the fetched manifest is in place
    const bool start = argc > 1 && std::string(argv[1]) == "--start";
    std::vector<domain::Instance> created;
    for (int i = start ? 2 : 1; i < argc; ++i) {
      auto inst = (*m)->CreateInstance({"", argv[i], "latest", testing::FreePort()});
      if (!inst) return Fail(std::string(argv[i]) + ": " + inst.error().Text());
      created.push_back(*inst);
    }
    (*m)->WaitForBackgroundTasks();
    for (const auto& c : created) {
      auto inst = (*m)->GetInstance(c.id);
      if (!inst) return Fail(c.engine + ": " + inst.error().Text());
      if (inst->status != "stopped") {
        return Fail(c.engine + ": set-up ended in \"" + inst->status + "\"");
      }
      if (start) {
        if (Status s = (*m)->StartInstance(c.id); !s)
          return Fail(c.engine + ": " + s.error().Text());
      }
      std::printf("INSTANCE %s %s %lld %s\n", inst->id.c_str(), inst->engine.c_str(),
                  static_cast<long long>(inst->port),
                  paths::EnginePath(inst->engine, inst->version).c_str());
    }
  }
  std::printf("READY\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
