// A GTK module for checks of the real application: loaded into `velmora`
// through GTK_MODULES, it waits for the window's page and runs a script in it
// that uses the window as a user would (see run_probe_page.js). Nothing here
// is part of the shipped program.
//
// Lines on standard output: "PROBE-USER <name>" once loaded, then
// "PROBE <result>" or "PROBE-ERROR <text>" when the script has ended.

#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" const unsigned char velmora_run_probe_page[], velmora_run_probe_page_end[];

namespace {

bool started = false;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

WebKitWebView* PageView() {
  GList* all = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!GTK_IS_APPLICATION_WINDOW(w)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return found;
}

void ScriptDone(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) {
    Say(std::string("PROBE-ERROR ") + error->message);
    g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  Say(std::string("PROBE ") + (text != nullptr ? text : ""));
  g_free(text);
  g_object_unref(value);
}

// Every 100 ms on the main loop until the page of the window has loaded.
gboolean Tick(gpointer) {
  WebKitWebView* view = PageView();
  if (view == nullptr) return G_SOURCE_CONTINUE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || std::strncmp(uri, "velmora://app/", 14) != 0 ||
      webkit_web_view_is_loading(view)) {
    return G_SOURCE_CONTINUE;
  }
  std::string script(reinterpret_cast<const char*>(velmora_run_probe_page),
                     velmora_run_probe_page_end - velmora_run_probe_page);
  webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, ScriptDone, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  if (started) return;
  started = true;
  const passwd* pw = getpwuid(geteuid());
  Say(std::string("PROBE-USER ") + (pw != nullptr ? pw->pw_name : std::to_string(geteuid())));
  g_timeout_add(100, Tick, nullptr);
}
