// A test build of the desktop window: the same shell as the program, with a
// method set made for checking the bridge from inside the page, hooks that
// report on standard output, and a few commands read from standard input.
// Nothing here is part of the shipped program.
//
// Usage: shell_window_driver [PAGE_SCRIPT]
//   PAGE_SCRIPT: the body of an async function run in the page once it has
//   loaded; its result (a string) is printed as "PAGE <result>".
// Lines on standard output: STARTUP, PAGE ..., SECOND-LAUNCH, TERMINATE,
// BEFORE-CLOSE keep|quit, SHUTDOWN, OK <command>.
// Commands on standard input: hide, close.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/shell.h"
#include "app/shell_options.h"
#include "bridge/registry.h"
#include "shell/assets.h"
#include "shell/gtk_shell.h"
#include "shell/main_queue.h"
#include "shell/window_options.h"
#include "version/version.h"

namespace {

using json = nlohmann::ordered_json;
using velmora::Result;
using velmora::Status;

std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

velmora::shell::GtkShell* the_shell = nullptr;
std::string page_script;
bool page_script_started = false;

// How the next question dialog is answered, and what it looked like.
std::mutex dialog_mu;
std::string dialog_mode;  // "default" or "escape"; empty: leave it
json dialog_seen;

GtkWidget* MainWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_APPLICATION_WINDOW(w) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)))) {
      found = w;
    }
  }
  g_list_free(all);
  return found;
}

void PageScriptDone(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (error != nullptr) {
    Say(std::string("PAGE-ERROR ") + error->message);
    g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  Say(std::string("PAGE ") + (text ? text : ""));
  g_free(text);
  g_object_unref(value);
}

// Runs on the main loop every 50 ms: starts the page script once the page has
// loaded, and answers question dialogs as told.
gboolean Tick(gpointer) {
  GtkWidget* window = MainWindow();
  if (window != nullptr && !page_script_started && !page_script.empty()) {
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && velmora::shell::IsAppUrl(uri) && !webkit_web_view_is_loading(view)) {
      page_script_started = true;
      webkit_web_view_call_async_javascript_function(view, page_script.c_str(), -1, nullptr,
                                                     nullptr, nullptr, nullptr, PageScriptDone,
                                                     nullptr);
    }
  }

  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    std::lock_guard lock(dialog_mu);
    if (dialog_mode.empty()) continue;
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(w));
    json buttons = json::array();
    for (gint i = 0;; ++i) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), i);
      if (button == nullptr) break;
      buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
    }
    gchar* secondary = nullptr;
    g_object_get(w, "secondary-text", &secondary, nullptr);
    dialog_seen = {{"title", gtk_window_get_title(GTK_WINDOW(w))},
                   {"message", secondary ? secondary : ""},
                   {"modal", gtk_window_get_modal(GTK_WINDOW(w)) == TRUE},
                   {"over_main_window", parent != nullptr && GTK_WIDGET(parent) == MainWindow()},
                   {"buttons", buttons}};
    g_free(secondary);
    std::string mode = std::exchange(dialog_mode, "");
    if (mode == "default") {
      gtk_window_activate_default(GTK_WINDOW(w));  // what Enter does
    } else {
      g_signal_emit_by_name(w, "close");  // what Escape does
    }
  }
  g_list_free(all);
  return G_SOURCE_CONTINUE;
}

void ReadCommands(velmora::shell::GtkShell* shell) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "hide") {
      shell->HideWindow();
    } else if (line == "close") {
      // What the window's close button does.
      velmora::shell::PostToMainLoop([] {
        if (GtkWidget* w = MainWindow()) gtk_window_close(GTK_WINDOW(w));
      });
    } else {
      Say("UNKNOWN " + line);
      continue;
    }
    Say("OK " + line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  version::ApplyEmbedded();
  if (argc > 1) {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    page_script = text.str();
  }

  auto* methods = new bridge::Registry;
  methods->Add("GetAppVersion", [] { return version::Version(); });
  methods->Add("TestEcho", [](json value) { return value; });
  methods->Add("TestFail",
               []() -> Status { return Fail(Wrap("test: ", Error("backend says no"))); });
  methods->Add("TestSleep", [](int ms, std::string tag) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return tag;
  });
  // Returns "met" once two calls are inside at the same time, "alone" when
  // none joins within 5 s: calls that ran one after another never meet.
  methods->Add("TestMeet", [] {
    static std::mutex mu;
    static std::condition_variable cv;
    static int inside = 0;
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    bool met = cv.wait_for(lock, std::chrono::seconds(5), [] { return inside >= 2; });
    return std::string(met ? "met" : "alone");
  });
  methods->Add("TestEmit", [](int count) {
    // From a thread that is not the call's own, as a background task would.
    std::thread([count] {
      for (int i = 1; i <= count; ++i) the_shell->EmitEvent("test:tick", {i, "tick"});
    }).join();
    return count;
  });
  methods->Add("TestAsk", [](std::string mode) -> Result<json> {
    {
      std::lock_guard lock(dialog_mu);
      dialog_mode = mode;
      dialog_seen = nullptr;
    }
    auto answer = the_shell->AskQuestion({
        .type = app::QuestionType::kQuestion,
        .title = "Quit Velmora",
        .message = "Orders (postgresql) is currently running.",
        .buttons = {"Quit and Stop", "Cancel"},
        .default_button = "Quit and Stop",
        .cancel_button = "Cancel",
    });
    if (!answer) return Fail(answer.error());
    std::lock_guard lock(dialog_mu);
    return json{{"answer", *answer}, {"dialog", dialog_seen}};
  });
  methods->Add("TestOpen", [](std::string url) {
    the_shell->OpenInBrowser(url);
    return true;
  });

  app::ShellOptions options = shell::WindowOptions();
  options.bound = methods;
  options.hooks.startup = [](app::Shell&) {
    Say("STARTUP");
    // Events sent from the startup hook already reach the shell's queue.
  };
  options.hooks.second_launch = [](app::Shell& shell) {
    Say("SECOND-LAUNCH");
    shell.RevealApp();
    shell.ShowWindow();
    shell.RestoreWindow();
  };
  options.hooks.terminate_request = [](app::Shell& shell) {
    Say("TERMINATE");
    shell.QuitApp();
  };
  auto closes = std::make_shared<std::atomic<int>>(0);
  options.hooks.before_close = [closes](app::Shell&) {
    // The first request is turned down, as a cancelled confirmation would.
    bool keep = closes->fetch_add(1) == 0;
    Say(keep ? "BEFORE-CLOSE keep" : "BEFORE-CLOSE quit");
    return keep;
  };
  options.hooks.shutdown = [](app::Shell&) { Say("SHUTDOWN"); };

  auto* shell = new shell::GtkShell(std::move(options));
  the_shell = shell;
  g_timeout_add(50, Tick, nullptr);
  std::thread(ReadCommands, shell).detach();
  if (Status run = shell->Run(); !run) {
    std::fputs(("Error: " + run.error().Text() + "\n").c_str(), stderr);
  }
  return 0;
}
