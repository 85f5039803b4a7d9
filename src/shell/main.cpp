// The program's entry: the window with the embedded front end.
//
// For now it binds a small method set; the application object takes its
// place once it exists.

#include <cstdio>
#include <string>
#include <utility>

#include "app/shell.h"
#include "app/shell_options.h"
#include "bridge/registry.h"
#include "shell/gtk_shell.h"
#include "version/version.h"

int main() {
  using namespace velmora;
  version::ApplyEmbedded();

  // Both live until the process ends: worker threads may still use them
  // while it exits.
  auto* methods = new bridge::Registry;
  methods->Add("GetAppVersion", [] { return version::Version(); });

  app::ShellOptions options;
  options.title = "Velmora";
  options.width = 850;
  options.height = 660;
  options.min_width = options.max_width = 850;
  options.min_height = options.max_height = 660;
  options.resizable = false;
  options.background = {13, 17, 23, 1};
  options.single_instance_id = "com.velmora.app";
  options.bound = methods;
  options.hooks.second_launch = [](app::Shell& shell) {
    shell.RevealApp();
    shell.ShowWindow();
    shell.RestoreWindow();
  };

  auto* shell = new shell::GtkShell(std::move(options));
  if (Status run = shell->Run(); !run) {
    std::string line = "Error: " + run.error().Text() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return 0;
}
