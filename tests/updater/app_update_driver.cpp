// Drives a self-update the way the window does: the application object with
// the real updater and manager, its bound methods called by name through the
// bridge's registry with JSON arguments, in the order the page calls them
// (CheckForUpdates, DownloadUpdate, GetUpdateProgress until the package is
// ready, InstallUpdate). The installed application named on the command line
// stands for the running executable; this process is the one the installer
// waits for, and it ends through the application's own quit.
//
// Usage: app_update_driver INSTALLED_EXECUTABLE
// Each step prints one line "STEP <json>" (or "STEP-ERROR <text>").

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bound_methods.h"
#include "bridge/registry.h"
#include "updater/install.h"
#include "version/version.h"

namespace {

using velmora::bridge::Registry;
using Json = nlohmann::ordered_json;

void Line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Calls a bound method with no arguments; its result, or nothing after an
// error (which is printed).
std::optional<Json> Call(const Registry& methods, const std::string& name) {
  auto r = methods.Call(name, Json::array());
  if (!r) {
    Line(name + "-ERROR " + r.error().Text());
    return std::nullopt;
  }
  Line(name + " " + r->dump());
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 2) {
    std::fputs("usage: app_update_driver INSTALLED_EXECUTABLE\n", stderr);
    return 2;
  }
  version::ApplyEmbedded();
  updater::SetInstallTargetForTesting(argv[1], ::getpid());

  std::shared_ptr<app::App> application = app::App::NewApp();
  auto* methods = new Registry;  // lives until the process ends, as in the program
  app::RegisterBoundMethods(*methods, *application);

  if (!Call(*methods, "GetAppVersion")) return 3;
  auto release = Call(*methods, "CheckForUpdates");
  if (!release || !release->value("has_update", false)) return 3;
  if (!Call(*methods, "DownloadUpdate")) return 3;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string phase;
  while (std::chrono::steady_clock::now() < until) {
    auto r = methods->Call("GetUpdateProgress", Json::array());
    if (!r) return 3;
    phase = r->value("phase", "");
    if (phase == "ready" || phase == "error") {
      Line("GetUpdateProgress " + r->dump());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (phase != "ready") return 4;

  if (!Call(*methods, "InstallUpdate")) return 5;
  // The application quits by itself shortly after a started installation.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  Line("STILL-RUNNING");
  return 6;
}
