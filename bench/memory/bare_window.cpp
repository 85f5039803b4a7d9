// The yardstick for the app's memory: the plainest GTK window with one
// WebKitGTK view, the same size as the app's, showing the same embedded front
// end from the same kind of custom scheme. It has no backend, no bridge, no
// application object, no status-bar item and no single-instance lock.
//
// Without any bridge the page would fall back to its development mock, whose
// sample instances make a fuller page than the app's empty list. So that both
// windows show the same thing, a few lines of page script stand in for an
// empty backend (no instances, the default switches, no update server); with
// --mock they are left out. Prints "LOADED" once the page has loaded.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace {

using velmora::shell::Asset;

void Finish(WebKitURISchemeRequest* request, std::string_view mime, const void* data, gsize size) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  std::string type(mime);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type.c_str());
  g_object_unref(stream);
}

void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = velmora::shell::AssetPathFromUrl(uri ? uri : "");
  const Asset* asset = path ? velmora::shell::FrontendAssets().Find(*path) : nullptr;
  if (asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Finish(request, velmora::shell::MimeTypeFor(asset->path), asset->bytes.data(),
         asset->bytes.size());
}

// The answers the app's backend gives on a fresh data folder with no update
// server to reach, for the calls the page makes while it loads.
constexpr char kEmptyBackend[] = R"js(
(() => {
  const App = {
    ListInstances: async () => null,
    GetLaunchOnLogin: async () => false,
    GetOpenInMenuBar: async () => true,
    CheckForUpdates: async () => { throw new Error('no update server'); },
  };
  window.velmora = Object.freeze({ App, events: { on() {}, off() {} } });
})();
)js";

void LoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::puts("LOADED");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool mock = argc > 1 && std::string_view(argv[1]) == "--mock";

  WebKitWebContext* context = webkit_web_context_get_default();
  std::string scheme(velmora::shell::kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), ServeAsset, nullptr, nullptr);
  // As in the app: module scripts load in CORS mode and need a secure origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmora baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 850, 660);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!mock) {
    WebKitUserScript* script =
        webkit_user_script_new(kEmptyBackend, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_widget_set_size_request(view, 850, 660);
  g_signal_connect(view, "load-changed", G_CALLBACK(LoadChanged), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string start(velmora::shell::kAppStartUrl);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
