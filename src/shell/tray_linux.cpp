#include "shell/tray_linux.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <syslog.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/shell.h"
#include "app/tray_actions.h"

namespace velmora::shell {

namespace {

// The indicator's id: it names the item's D-Bus object and the icon file.
constexpr char kIndicatorId[] = "velmora";
constexpr char kIconName[] = "velmora-tray";
// The desktop's registry of status-bar items and of the hosts that show them.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr int kWatcherTimeoutMs = 1000;

// Runs `task` on the GTK main loop: at once when the calling thread is the
// loop's (a menu callback), queued otherwise. Tasks queued from one thread
// run in the order they were queued. Once the loop has ended (the shutdown
// hook), the context is free and the task runs on the calling thread, so the
// item is still removed on the way out.
void RunOnMainLoop(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The menu's actions. They run on the main loop; the functions they call move
// anything slow (starting, stopping, the quit question) to background tasks.
void OnShow(GtkMenuItem*, gpointer) {
  ActivateApplication();
  app::showVelmoraWindow();
}
void OnStartAll(GtkMenuItem*, gpointer) { app::startAllVelmoraInstances(); }
void OnStopAll(GtkMenuItem*, gpointer) { app::stopAllVelmoraInstances(); }
void OnQuit(GtkMenuItem*, gpointer) {
  ActivateApplication();
  app::confirmAndQuitVelmora();
}

GtkWidget* AddItem(GtkWidget* menu, const char* label, GCallback action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_sensitive(item, TRUE);
  g_signal_connect(item, "activate", action, nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// `keys` must outlive the menu: while a menu is destroyed its accelerator
// labels still reach into the group.
GtkWidget* BuildMenu(GtkAccelGroup* keys) {
  GtkWidget* menu = gtk_menu_new();
  // Ctrl+Q beside "Quit Velmora", the desktop's usual quit key.
  gtk_menu_set_accel_group(GTK_MENU(menu), keys);
  AddItem(menu, "Show Velmora", G_CALLBACK(OnShow));
  AddItem(menu, "Start All", G_CALLBACK(OnStartAll));
  AddItem(menu, "Stop All", G_CALLBACK(OnStopAll));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* quit = AddItem(menu, "Quit Velmora", G_CALLBACK(OnQuit));
  gtk_widget_add_accelerator(quit, "activate", keys, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);
  gtk_widget_show_all(menu);
  return menu;
}

// An indicator takes its image from a file named in an icon folder, never
// from bytes, so the icon goes to a private folder under the user's runtime
// folder (removed again with the item). Returns the folder, or "" when it
// cannot be written; the item then shows its text instead.
std::string WriteIconFolder(const unsigned char* icon, std::size_t length) {
  const char* runtime = g_get_user_runtime_dir();
  g_mkdir_with_parents(runtime, 0700);
  gchar* folder = g_build_filename(runtime, "velmora-tray-XXXXXX", nullptr);
  if (g_mkdtemp_full(folder, 0700) == nullptr) {
    syslog(LOG_WARNING, "[Velmora] tray icon folder not created: %s", g_strerror(errno));
    g_free(folder);
    return "";
  }
  gchar* name = g_strconcat(kIconName, ".png", nullptr);
  gchar* file = g_build_filename(folder, name, nullptr);
  GError* error = nullptr;
  bool written = g_file_set_contents(file, reinterpret_cast<const gchar*>(icon),
                                     static_cast<gssize>(length), &error);
  std::string result = folder;
  if (!written) {
    syslog(LOG_WARNING, "[Velmora] tray icon not written: %s", error->message);
    g_error_free(error);
    g_rmdir(folder);
    result.clear();
  }
  g_free(file);
  g_free(name);
  g_free(folder);
  return result;
}

void RemoveIconFolder(const std::string& folder) {
  if (folder.empty()) return;
  gchar* name = g_strconcat(kIconName, ".png", nullptr);
  gchar* file = g_build_filename(folder.c_str(), name, nullptr);
  g_unlink(file);
  g_rmdir(folder.c_str());
  g_free(file);
  g_free(name);
}

// Sends notifications one after another on a worker thread of its own:
// libnotify's calls wait for the notification server's answer (or for D-Bus
// to say there is none), and nobody who asks for a notification waits for
// that. One per process, never destroyed: the worker may still be inside a
// call while the process exits.
class Notifier {
 public:
  static Notifier& Get() {
    static Notifier* notifier = new Notifier;
    return *notifier;
  }

  void Send(std::string title, std::string body) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(title), std::move(body));
    if (!started_) {
      started_ = true;
      std::thread([this] { Work(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    // libnotify's proxy delivers its signals to the context current when it
    // was made; a private one keeps them on this thread, away from the UI.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    if (!notify_is_initted() && !notify_init("Velmora")) {
      syslog(LOG_WARNING, "[Velmora] notifications unavailable: notify_init failed");
    }
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      Deliver(next.first, next.second);
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
  }

  static void Deliver(const std::string& title, const std::string& body) {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      syslog(LOG_WARNING, "[Velmora] notification not shown: %s",
             error != nullptr ? error->message : "unknown failure");
      if (error != nullptr) g_error_free(error);
    }
    g_object_unref(n);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool started_ = false;
};

}  // namespace

// The item as it stands on the main loop. Only main-loop tasks touch it.
struct LinuxTray::Item {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // a reference of our own
  GtkAccelGroup* keys = nullptr;
  GDBusConnection* bus = nullptr;
  std::string icon_folder;  // empty when the item shows its text

  void Create(const unsigned char* icon, std::size_t length) {
    if (indicator != nullptr) {
      syslog(LOG_NOTICE, "[Velmora] velMoraStatusItem already exists");
      return;
    }
    // The indicator looks for the tray host and for its own connection to
    // the session bus at the same time, and when the host is found first it
    // never registers. With the connection already made, its own lookup takes
    // a short path inside the process and wins. (In the application the
    // single-instance lock has made the connection, so this returns at once.)
    if (bus == nullptr) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (icon != nullptr && length > 0) icon_folder = WriteIconFolder(icon, length);
    if (!icon_folder.empty()) {
      indicator = app_indicator_new_with_path(
          kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
    } else {
      indicator = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_label(indicator, "Velmora", "Velmora");
    }
    app_indicator_set_title(indicator, "Velmora");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    keys = gtk_accel_group_new();
    menu = BuildMenu(keys);
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
  }

  void SetVisible(int visible) const {
    if (indicator == nullptr) return;
    app_indicator_set_status(
        indicator, visible != 0 ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    syslog(LOG_NOTICE, "[Velmora] setMacTrayVisible: %d", visible);
  }

  void Remove() {
    if (menu != nullptr) {
      // Destroyed while the indicator still watches it, so the indicator
      // lets go of its items in order.
      gtk_widget_destroy(menu);
    }
    if (indicator != nullptr) {
      // Dropping the indicator takes its object off the bus.
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu != nullptr) {
      g_object_unref(menu);
      menu = nullptr;
    }
    if (keys != nullptr) {
      g_object_unref(keys);
      keys = nullptr;
    }
    g_clear_object(&bus);
    RemoveIconFolder(icon_folder);
    icon_folder.clear();
    syslog(LOG_NOTICE, "[Velmora] cleanupMacTray: status item removed and released");
  }
};

LinuxTray::LinuxTray() : item_(std::make_shared<Item>()) {}

// Tasks still queued keep the item alive; the last one lets it go. An item
// never removed stays on the bus until the process ends.
LinuxTray::~LinuxTray() = default;

void LinuxTray::Init(const unsigned char* icon, std::size_t length) {
  syslog(LOG_NOTICE, "[Velmora] initMacTray called, dataLen=%d", static_cast<int>(length));
  // The bytes are read only on the main loop; the caller keeps them valid.
  RunOnMainLoop([item = item_, icon, length] { item->Create(icon, length); });
}

void LinuxTray::SetVisible(int visible) {
  RunOnMainLoop([item = item_, visible] { item->SetVisible(visible); });
}

void LinuxTray::Cleanup() {
  RunOnMainLoop([item = item_] { item->Remove(); });
}

int LinuxTray::ShowNotification(const char* title, const char* body) {
  if (title == nullptr || body == nullptr) return 0;
  // Copied here, so the caller may free its texts as soon as this returns.
  Notifier::Get().Send(title, body);
  return 1;
}

void LinuxTray::WakeRunloop() { g_main_context_wakeup(nullptr); }

bool LinuxTray::HostRegistered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GError* error = nullptr;
  // No auto-start: a watcher that is not running has no host either.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    syslog(LOG_NOTICE, "[Velmora] no status-bar host: %s", error->message);
    g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

void ActivateApplication() {
  RunOnMainLoop([] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      GtkWindow* window = GTK_WINDOW(w->data);
      if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
          gtk_widget_get_visible(GTK_WIDGET(window))) {
        gtk_window_present_with_time(window, GDK_CURRENT_TIME);
      }
    }
    g_list_free(windows);
  });
}

void HandleTerminateRequest(app::Shell& shell) {
  if (app::isVelmoraQuitting() != 0) {
    shell.QuitApp();
    return;
  }
  ActivateApplication();
  app::confirmAndQuitVelmora();
}

}  // namespace velmora::shell
