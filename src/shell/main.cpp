// The program's entry: the application object, bound to the window with the
// embedded front end, until the application quits.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/bound_methods.h"
#include "app/process_start.h"
#include "app/shell.h"
#include "app/shell_options.h"
#include "autostart/autostart.h"
#include "base/memory_trim.h"
#include "bridge/registry.h"
#include "paths/paths.h"
#include "shell/gtk_shell.h"
#include "shell/tray_icon.h"
#include "shell/tray_linux.h"
#include "shell/window_options.h"
#include "version/version.h"

int main(int /*argc*/, char** argv) {
  using namespace velmora;
  // Before anything is opened, so that nothing of ours lands on 0, 1 or 2.
  app::EnsureStandardStreams();
  // Room to pin every process of the servers a stop or start follows.
  app::RaiseDescriptorLimit();
  // Before any thread: big blocks go back once freed, replies reuse arenas.
  TuneAllocator();
  // Before anything is written: a diagnostic line sent to a standard error
  // that nobody reads any more must not end the program, and neither may a
  // client socket closed under a write.
  std::signal(SIGPIPE, SIG_IGN);
  version::ApplyEmbedded();
  // A start path with a folder in it is what the system reported; a bare name
  // was found on PATH, and the kernel's view of the executable serves better.
  if (argv[0] != nullptr && std::string(argv[0]).find('/') != std::string::npos) {
    autostart::SetExecutablePath(argv[0]);
  }

  // The application object, the registry and the shell live until the
  // process ends: worker threads may still use them while it exits. The
  // object comes last, once this process is known to be the only one on its
  // session and on its data folder: creating it already touches the folder.
  std::shared_ptr<app::App> application;
  app::App* a = nullptr;
  auto* methods = new bridge::Registry;
  app::ShellOptions options = shell::WindowOptions();
  options.bound = methods;
  options.hooks.startup = [&a](app::Shell& shell) { a->startup(shell); };
  options.hooks.before_close = [&a](app::Shell& shell) { return a->BeforeClose(shell); };
  options.hooks.shutdown = [&a](app::Shell& shell) { a->shutdown(shell); };
  options.hooks.second_launch = [&a](app::Shell&) { a->SecondLaunch(); };
  // SIGTERM, SIGINT and SIGHUP go through the confirmed quit unless a quit is
  // already under way.
  options.hooks.terminate_request = shell::HandleTerminateRequest;
  auto* shell = new shell::GtkShell(std::move(options));

  Result<bool> claimed = shell->Claim();
  if (claimed && *claimed) {
    // Another process on another session bus may hold the same folder.
    if (!app::HoldDataFolder(paths::AppDataRoot())) {
      std::fflush(stderr);
      ::_exit(1);
    }
    app::AppOptions app_options;
    app_options.tray = std::make_shared<shell::LinuxTray>();
    app_options.icon = shell::TrayIconBytes();
    app_options.icon_length = shell::TrayIconLength();
    application = app::App::NewApp(std::move(app_options));
    a = application.get();
    app::RegisterBoundMethods(*methods, *a);
  }
  Status run = claimed ? shell->Run() : Status(Fail(claimed.error()));
  if (!run) {
    std::string line = "Error: " + run.error().Text() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // Background tasks may still run: end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
