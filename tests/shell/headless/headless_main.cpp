// The application with the windowless HTTP shell, for browser tests against
// the real backend. Never installed; built only with the tests.
//
// Usage: velmora_headless_shell [--enginedist] [--answer=cancel|default]
//                               [--require-frontend]
//   --enginedist        serve the local engine distribution (built in this
//                       build tree) and use it as the release manifest
//   --answer=...        how questions are answered: the cancel button (the
//                       default) or the default button
//   --require-frontend  refuse to start when the build embedded the stand-in
//                       page instead of the built front end
//
// Once listening, the page's address (with this run's token) is printed as
// the first line on standard output. SIGTERM, SIGINT or SIGHUP quit the
// application as the quit button does, without asking: running instances are
// stopped, then the process ends.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/bound_methods.h"
#include "app/process_start.h"
#include "base/memory_trim.h"
#include "bridge/registry.h"
#include "paths/paths.h"
#include "shell/assets.h"
#include "shell/headless/http_shell.h"
#include "support/enginedist.h"
#include "version/version.h"

namespace {

using namespace velmora;

int Usage(std::string_view why) {
  std::fprintf(stderr, "velmora_headless_shell: %.*s\n", static_cast<int>(why.size()), why.data());
  std::fputs(
      "usage: velmora_headless_shell [--enginedist] [--answer=cancel|default] "
      "[--require-frontend]\n",
      stderr);
  return 2;
}

// Tests may talk to nothing but this machine: the manifest (and so every
// download and the update check) must be served on 127.0.0.1.
bool ManifestIsLocal() {
  const char* url = std::getenv("VELMORA_MANIFEST_URL");
  return url != nullptr && std::string_view(url).starts_with("http://127.0.0.1:");
}

// The distribution's server is a process of its own: whoever ends the process
// (the application's delayed exit, its watchdog, or main) stops it first.
std::mutex leave_mu;
std::unique_ptr<velmora::testing::EngineDist> dist;

[[noreturn]] void Leave(int code) {
  std::lock_guard lock(leave_mu);
  dist.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

Result<std::string> DefaultAnswer(const app::Question& q) {
  if (!q.default_button.empty()) return q.default_button;
  if (!q.buttons.empty()) return q.buttons.front();
  return std::string("OK");
}

}  // namespace

int main(int argc, char** argv) {
  app::EnsureStandardStreams();
  // Room to pin every process of the servers a stop or start follows.
  app::RaiseDescriptorLimit();
  // Before any thread: big blocks go back once freed, replies reuse arenas.
  TuneAllocator();
  bool with_dist = false;
  bool require_frontend = false;
  bool answer_default = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--enginedist") {
      with_dist = true;
    } else if (arg == "--require-frontend") {
      require_frontend = true;
    } else if (arg == "--answer=default") {
      answer_default = true;
    } else if (arg == "--answer=cancel") {
      answer_default = false;
    } else {
      return Usage(std::string("unknown argument ") + std::string(arg));
    }
  }
  if (require_frontend && shell::FrontendIsPlaceholder()) {
    std::fputs(
        "velmora_headless_shell: this build embedded the stand-in page; build the front end "
        "(npm ci && npm run build in frontend/) and build again\n",
        stderr);
    return 1;
  }
  if (!with_dist && !ManifestIsLocal()) {
    return Usage(
        "VELMORA_MANIFEST_URL must be an http://127.0.0.1: address (or pass --enginedist)");
  }
  // Before the distribution starts and before the application object exists:
  // a second shell on the same folder leaves having changed nothing.
  if (!app::HoldDataFolder(paths::AppDataRoot())) return 1;

  // Signals go to one waiting thread; every other thread inherits the mask.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit_signals, sig);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  if (with_dist) {
    // Standard output is for the address alone: the builder's chatter goes
    // to standard error.
    std::fflush(stdout);
    int saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    auto started = velmora::testing::EngineDist::Start();
    std::fflush(stdout);
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    if (!started) {
      std::fprintf(stderr, "velmora_headless_shell: engine distribution: %s\n",
                   started.error().Text().c_str());
      return 1;
    }
    dist = std::move(*started);
    setenv("VELMORA_MANIFEST_URL", dist->ManifestUrl().c_str(), 1);
  }

  version::ApplyEmbedded();
  app::AppOptions app_options;
  app_options.exit = [](int code) { Leave(code); };
  std::shared_ptr<app::App> application = app::App::NewApp(std::move(app_options));
  app::App* a = application.get();
  auto* methods = new bridge::Registry;
  app::RegisterBoundMethods(*methods, *a);

  velmora::testing::HttpShellOptions options;
  options.bound = methods;
  options.hooks.startup = [a](app::Shell& shell) { a->startup(shell); };
  options.hooks.before_close = [a](app::Shell& shell) { return a->BeforeClose(shell); };
  options.hooks.shutdown = [a](app::Shell& shell) { a->shutdown(shell); };
  if (answer_default) options.answer = DefaultAnswer;
  options.on_listening = [](const std::string& url) {
    std::fputs((url + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto* shell = new velmora::testing::HttpShell(std::move(options));

  std::thread([a, quit_signals] {
    int sig = 0;
    if (sigwait(&quit_signals, &sig) == 0) a->Quit();
  }).detach();

  Status run = shell->Run();
  if (!run) std::fprintf(stderr, "Error: %s\n", run.error().Text().c_str());
  // Background tasks may still run: end without running destructors.
  Leave(run ? 0 : 1);
}
