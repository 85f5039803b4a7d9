/*
 * Runs the application window on GTK and WebKit. It claims the single-instance lock, builds one
 * window whose web view shows the embedded front end over the velmora: scheme, and passes the
 * page's bridge messages to the bound method registry. Control enters through GLib signals, which
 * Callbacks forwards into GtkShell. Work that may block (bridge calls and the startup, quit and
 * signal hooks) runs on detached threads and returns to the main loop through PostToMainLoop. Run
 * calls Claim, which records the calling thread as the main thread, while window calls from any
 * thread are posted to that loop; state_, question_mu_ and question_cv_ let threads waiting on a
 * question wake when the loop ends.
 */
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diag.h"
#include "bridge/registry.h"
#include "bridge/wire.h"
#include "shell/assets.h"
#include "shell/main_queue.h"
#include "shell/page_script.h"

namespace velmora::shell {

namespace {

// The handler name the page posts to; it must match the detail of the
// "script-message-with-reply-received::velmora" signal that BuildWindow connects.
constexpr char kMessageHandler[] = "velmora";

// Everything the page loads comes from the executable. Inline styles stay
// allowed for components that set them; images and fonts may also be inlined
// by the bundler as data: addresses. Nothing is fetched from anywhere else.
constexpr char kContentSecurityPolicy[] =
    "default-src velmora:; script-src velmora:; style-src velmora: 'unsafe-inline'; "
    "img-src velmora: data:; font-src velmora: data:; connect-src velmora:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";

// Used when the entry binds no methods: every call is an unknown method.
const bridge::Registry& NoMethods() {
  // Allocated once and never deleted, so a detached call thread still holding the reference at
  // exit never meets a destroyed registry.
  static const bridge::Registry* none = new bridge::Registry;
  return *none;
}

template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  // The whole line is built first and written with a single fputs, so warnings from different
  // threads do not interleave within a line.
  std::string line = "WARN: " + fmt::format(format, std::forward<Args>(args)...) + "\n";
  std::fputs(line.c_str(), stderr);
}

void FinishWithBytes(WebKitURISchemeRequest* request, guint status, const char* reason,
                     std::string_view mime, const void* data, gsize size, bool is_document) {
  // The stream wraps the bytes without copying them and, with no destroy function, never frees
  // them, so data must outlive the response; both callers pass static storage (embedded asset
  // bytes or a constant string). The local references to response and stream are dropped once the
  // request is finished.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Only the HTML document carries the policy, and it governs everything that page then loads.
  if (is_document) {
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

GtkMessageType MessageTypeFor(app::QuestionType type) {
  switch (type) {
    case app::QuestionType::kInfo:
      return GTK_MESSAGE_INFO;
    case app::QuestionType::kQuestion:
      return GTK_MESSAGE_QUESTION;
    case app::QuestionType::kWarning:
      return GTK_MESSAGE_WARNING;
    case app::QuestionType::kError:
      return GTK_MESSAGE_ERROR;
  }
  // Reached only for a value outside the four enumerators.
  return GTK_MESSAGE_OTHER;
}

std::vector<std::string> ButtonsOf(const app::Question& q) {
  // The dialog and AnswerFor both go through here, so a response number always indexes the same
  // list of labels.
  if (q.buttons.empty()) return {"OK"};
  return q.buttons;
}

GtkWidget* BuildQuestionDialog(GtkWidget* parent, const app::Question& q) {
  GtkWidget* dialog = gtk_message_dialog_new(
      parent ? GTK_WINDOW(parent) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      MessageTypeFor(q.type), GTK_BUTTONS_NONE, "%s", q.title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
  if (!q.message.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", q.message.c_str());
  }
  auto buttons = ButtonsOf(q);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // A plain label: an underscore in a button's text is text, not a mnemonic.
    GtkWidget* button = gtk_button_new_with_label(buttons[i].c_str());
    gtk_widget_set_can_default(button, TRUE);
    // A button's response id is its index in ButtonsOf; with buttons {"Yes", "No"}, a click on
    // "No" reports 1.
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
    gtk_widget_show(button);
    // Matched by label; when several buttons share the default's label, each match sets the
    // default and the last one keeps the focus.
    if (buttons[i] == q.default_button) {
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(i));
      gtk_widget_grab_focus(button);
    }
  }
  return dialog;
}

Result<std::string> AnswerFor(const app::Question& q, gint response) {
  auto buttons = ButtonsOf(q);
  // Responses from 0 up to the button count map back to their label; any other response takes
  // cancel_button exactly as given, even when no button carries that label, or else fails.
  if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) {
    return buttons[static_cast<std::size_t>(response)];
  }
  // Escape or the dialog's close button.
  if (!q.cancel_button.empty()) return q.cancel_button;
  return Fail(Error("question dismissed"));
}

}  // namespace

struct GtkShell::Answer {
  // Shared between the waiting thread and the dialog's context, so it stays valid until whichever
  // of the two finishes last.
  std::optional<Result<std::string>> value;  // guarded by question_mu_
};

// The GLib signal handlers, with access to the shell's insides.
struct Callbacks {
  static void Activate(GtkApplication*, gpointer self) { static_cast<GtkShell*>(self)->Activate(); }

  // Run installs this with g_unix_signal_add, so it runs on the main loop rather than inside a
  // signal handler. The hook runs on its own thread so it may block, for instance on a question,
  // without stalling the loop; G_SOURCE_CONTINUE keeps the source for later signals.
  static gboolean UnixSignal(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->options_.hooks.terminate_request) {
      std::thread([shell] {
        RunReportingExceptions("quit request",
                               [shell] { shell->options_.hooks.terminate_request(*shell); });
      }).detach();
    } else {
      shell->QuitApp();
    }
    return G_SOURCE_CONTINUE;
  }

  // Returning TRUE stops GTK from destroying the window; EndMainLoop destroys it later, once any
  // before_close hook lets the quit go ahead.
  static gboolean DeleteEvent(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->options_.hide_window_on_close) {
      gtk_widget_hide(window);
    } else {
      shell->RequestQuit();
    }
    return TRUE;  // the window stays until the quit is decided
  }

  static void SchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = AssetPathFromUrl(uri ? uri : "");
    const Asset* asset = path ? FrontendAssets().Find(*path) : nullptr;
    if (asset == nullptr) {
      static constexpr std::string_view kNotFound = "not found";
      FinishWithBytes(request, 404, "Not Found", "text/plain; charset=utf-8", kNotFound.data(),
                      kNotFound.size(), false);
      return;
    }
    std::string_view mime = MimeTypeFor(asset->path);
    FinishWithBytes(request, 200, "OK", mime, asset->bytes.data(), asset->bytes.size(),
                    mime.starts_with("text/html"));
  }

  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
    // Other decision types, such as responses, return FALSE so WebKit decides them as usual.
    // New-window actions are always ignored, even for our own addresses.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page never leaves our origin, in any frame, and opens no windows;
    // external links go through OpenInBrowser.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && IsAppUrl(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean ContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                              gpointer) {
    return TRUE;  // no browser menu (reload, back, ...) in an application window
  }

  static void WebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self) {
    // Setting page_live_ to false makes posted events drop instead of running script in a page
    // that is gone; it becomes true again when a new load commits.
    static_cast<GtkShell*>(self)->page_live_ = false;
    Warn("web process ended unexpectedly (reason {})", static_cast<int>(reason));
  }

  static void LoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // From the start of a load until its commit no events are delivered; events emitted in that
    // gap are dropped, not queued.
    if (event == WEBKIT_LOAD_STARTED) shell->page_live_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) shell->page_live_ = true;
  }

  // TRUE tells WebKit that the reply will be given, which here happens later on the main loop.
  static gboolean ScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<GtkShell*>(self)->HandleScriptMessage(value, reply);
    return TRUE;
  }

  static void EventDelivered(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the name that EmitEvent allocated; the unique_ptr frees it on every path. A
    // failed evaluation only prints a warning.
    std::unique_ptr<std::string> name(static_cast<std::string*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) {
      Warn("event {} not delivered: {}", *name, error->message);
      g_error_free(error);
    }
  }

  struct QuestionContext {
    GtkShell* shell;
    std::shared_ptr<GtkShell::Answer> answer;
    app::Question question;
  };

  static void QuestionResponse(GtkDialog* dialog, gint response, gpointer data) {
    auto* ctx = static_cast<QuestionContext*>(data);
    {
      // The answer is stored under question_mu_ before the notify, so the waiting AskQuestion sees
      // it when it next checks its predicate.
      std::lock_guard lock(ctx->shell->question_mu_);
      ctx->answer->value = AnswerFor(ctx->question, response);
    }
    ctx->shell->question_cv_.notify_all();
    // Frees ctx along with the handler; nothing may touch it after this.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
};

// token_ stays fixed for the shell's life; BuildWindow puts it into the injected bridge script,
// and HandleScriptMessage checks every message against it.
GtkShell::GtkShell(app::ShellOptions options)
    : options_(std::move(options)), token_(NewBridgeToken()) {}

GtkShell::~GtkShell() {
  if (app_ != nullptr) g_object_unref(app_);
}

Result<bool> GtkShell::Claim() {
  // Only a completed claim is cached, so later calls, including the one inside Run, return the
  // same answer without touching GTK again.
  if (claimed_) return *claimed_;
  if (state_.load() != State::kNotStarted) return Fail(Error("the shell runs only once"));
  // Recorded before anything else, so the thread that initializes GTK is the one later treated as
  // the main thread.
  main_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return Fail(Errorf("cannot open display {}", display ? display : "(none set)"));
  }

  const std::string& id = options_.single_instance_id;
  // An empty id gives a non-unique application, so every launch runs its own window; otherwise the
  // id names the lock that other launches find.
  app_ = gtk_application_new(id.empty() ? nullptr : id.c_str(),
                             id.empty() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(Callbacks::Activate), this);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string text = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    // A failed registration ends the shell, so a later Claim or Run fails instead of trying again.
    state_ = State::kEnded;
    return Fail(Errorf("single-instance lock {}: {}", id, text));
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // Another process holds the lock: ask it to show its window (run sends the
    // activation and waits until it is on its way), then leave.
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    state_ = State::kEnded;
    claimed_ = false;
    return false;
  }
  claimed_ = true;
  return true;
}

Status GtkShell::Run() {
  // Returns Ok without running when another process holds the lock. A second Run finds the cached
  // claim but state_ past kNotStarted, and fails.
  Result<bool> claimed = Claim();
  if (!claimed) return Fail(claimed.error());
  if (!*claimed) return Ok();
  if (state_.load() != State::kNotStarted) return Fail(Error("the shell runs only once"));

  // The handlers are installed before the loop starts, so a termination signal that arrives early
  // is still handled by UnixSignal once the loop runs.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, Callbacks::UnixSignal, this);
  }
  state_ = State::kRunning;
  g_application_run(G_APPLICATION(app_), 0, nullptr);
  {
    // kEnded is set under question_mu_, so an AskQuestion between its predicate check and its wait
    // cannot miss the change; waiters then fail with "the shell has ended".
    std::lock_guard lock(question_mu_);
    state_ = State::kEnded;
  }
  question_cv_.notify_all();

  // The shutdown hook runs on the calling thread, after the loop has returned.
  if (options_.hooks.shutdown) options_.hooks.shutdown(*this);
  return Ok();
}

void GtkShell::Activate() {
  // The first activation builds the window. ending_ stops an activation that arrives during a quit
  // from building a new window after EndMainLoop has cleared window_.
  if (window_ == nullptr && !ending_) {
    BuildWindow();
    if (options_.hooks.startup) {
      // The startup hook runs on its own thread, so it may block while the page is still loading.
      std::thread([this] {
        RunReportingExceptions("startup", [this] { options_.hooks.startup(*this); });
      }).detach();
    }
    return;
  }
  // Another launch of the program found us holding the lock.
  if (options_.hooks.second_launch) {
    options_.hooks.second_launch(*this);
  } else {
    ShowWindow();
  }
}

void GtkShell::BuildWindow() {
  WebKitWebContext* context = webkit_web_context_get_default();
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), Callbacks::SchemeRequest, this,
                                         nullptr);
  // Secure, so the page is a secure context; CORS-enabled, so module scripts
  // (loaded in CORS mode) may come from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered; the signal detail is the same name as
  // kMessageHandler.
  g_signal_connect(content, "script-message-with-reply-received::velmora",
                   G_CALLBACK(Callbacks::ScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  const bridge::Registry& methods = options_.bound ? *options_.bound : NoMethods();
  std::vector<std::string> names = methods.Names();
  std::string script = BridgeScript(names, token_);
  std::string pattern = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The view keeps its own reference to the content manager, so the local reference is dropped
  // right away.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The window is not translucent, so the colour is painted opaque.
  const app::Rgba8& bg = options_.background;
  // Channels are scaled from 0..255 to 0..1; for example, r = 51 gives 0.2.
  GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &rgba);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::DecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(Callbacks::ContextMenu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Callbacks::WebProcessTerminated),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::LoadChanged), this);

  window_ = gtk_application_window_new(app_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options_.title.c_str());
  gtk_window_set_decorated(window, !options_.frameless);
  // Both sides must be positive. The size request also makes this the view's smallest size, so the
  // window cannot shrink below it.
  if (options_.width > 0 && options_.height > 0) {
    gtk_window_set_default_size(window, options_.width, options_.height);
    gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);
  }
  GdkGeometry geometry{};
  int hints = 0;
  // Each limit applies only when both of its sides are positive; when neither applies, no hints
  // are set.
  if (options_.min_width > 0 && options_.min_height > 0) {
    geometry.min_width = options_.min_width;
    geometry.min_height = options_.min_height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (options_.max_width > 0 && options_.max_height > 0) {
    geometry.max_width = options_.max_width;
    geometry.max_height = options_.max_height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  gtk_window_set_resizable(window, options_.resizable);

  // Application-priority CSS gives the window the same colour as the view, so the two match before
  // the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgb({},{},{}); }}", bg.r, bg.g, bg.b);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::DeleteEvent), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  std::string start(kAppStartUrl);
  // The start page loads only after every signal is connected, so its load and policy events are
  // all seen.
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// A message is accepted only when the view shows our origin, the value is an object and its token
// string equals token_; anything else is answered with "bridge message refused".
void GtkShell::HandleScriptMessage(void* value_ptr, void* reply_ptr) {
  auto* value = static_cast<JSCValue*>(value_ptr);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);

  // Only our page's top frame knows the token: the bridge script that holds
  // it is injected nowhere else, and the page itself must be ours.
  const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  std::optional<std::string> text;
  if (page != nullptr && IsAppUrl(page) && jsc_value_is_object(value)) {
    // The property getters return new references, which are released below whether or not the
    // values turn out to be strings.
    JSCValue* token = jsc_value_object_get_property(value, "token");
    JSCValue* message = jsc_value_object_get_property(value, "message");
    if (jsc_value_is_string(token) && jsc_value_is_string(message)) {
      char* token_text = jsc_value_to_string(token);
      if (token_text != nullptr && token_ == token_text) {
        char* message_text = jsc_value_to_string(message);
        if (message_text != nullptr) text = message_text;
        g_free(message_text);
      }
      g_free(token_text);
    }
    g_object_unref(token);
    g_object_unref(message);
  }
  if (!text) {
    webkit_script_message_reply_return_error_message(reply, "bridge message refused");
    return;
  }

  const bridge::Registry* methods = options_.bound ? options_.bound : &NoMethods();
  // The context and the reply are referenced here because they are used after this handler
  // returns; both references are released on the main loop once the answer is sent.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // Each call on a thread of its own: a method may wait for a server for
  // seconds, or for the user's answer to a question.
  std::thread([methods, text = std::move(*text), context, reply] {
    std::string answer = bridge::HandleMessage(*methods, text);
    // The reply is sent from the main loop, not from the worker thread.
    PostToMainLoop([answer = std::move(answer), context, reply] {
      JSCValue* result = jsc_value_new_string(context, answer.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    });
  }).detach();
}

// Dropped at once when the shell is not running. The script is built on the calling thread, and on
// the main loop it is dropped when the view is gone or the page is between loads. A heap copy of
// the name goes to EventDelivered for its warning.
void GtkShell::EmitEvent(std::string_view name, nlohmann::ordered_json args) {
  if (!Running()) return;
  std::string script = bridge::EventScript(name, args);
  PostToMainLoop([this, name = std::string(name), script = std::move(script)] {
    if (view_ == nullptr || !page_live_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, Callbacks::EventDelivered,
                                        new std::string(name));
  });
}

// On the main thread the question is asked modally in a nested loop; from any other thread it is
// posted, and the caller blocks until an answer arrives or the loop ends.
Result<std::string> GtkShell::AskQuestion(const app::Question& question) {
  if (OnMainThread()) return AskOnMainThread(question);
  if (!Running()) return Fail(Error("question not asked: the shell is not running"));
  auto answer = std::make_shared<Answer>();
  PostToMainLoop([this, question, answer] { ShowQuestion(question, answer); });
  std::unique_lock lock(question_mu_);
  // If the loop ends before the posted dialog is answered, kEnded wakes the wait and the call
  // fails instead of hanging.
  question_cv_.wait(lock, [&] { return answer->value.has_value() || state_ == State::kEnded; });
  if (answer->value) return *answer->value;
  return Fail(Error("question not answered: the shell has ended"));
}

Result<std::string> GtkShell::AskOnMainThread(const app::Question& question) {
  if (state_.load() != State::kRunning) {
    return Fail(Error("question not asked: the shell is not running"));
  }
  GtkWidget* dialog = BuildQuestionDialog(window_, question);
  // gtk_dialog_run runs a nested main loop, so posted tasks and other callbacks still run while
  // this call waits.
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return AnswerFor(question, response);
}

void GtkShell::ShowQuestion(const app::Question& question, std::shared_ptr<Answer> answer) {
  // Returns without waiting. The closure's destroy notify frees ctx when the dialog is destroyed,
  // which normally happens in QuestionResponse.
  GtkWidget* dialog = BuildQuestionDialog(window_, question);
  auto* ctx = new Callbacks::QuestionContext{this, std::move(answer), question};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(Callbacks::QuestionResponse), ctx,
      [](gpointer data, GClosure*) { delete static_cast<Callbacks::QuestionContext*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkShell::ShowWindow() {
  // Each window call is posted to the main loop, so any thread may make it; before BuildWindow or
  // after EndMainLoop it does nothing.
  PostToMainLoop([this] {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkShell::HideWindow() {
  PostToMainLoop([this] {
    if (window_ != nullptr) gtk_widget_hide(window_);
  });
}

void GtkShell::RestoreWindow() {
  PostToMainLoop([this] {
    if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
  });
}

void GtkShell::MinimizeWindow() {
  PostToMainLoop([this] {
    if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
  });
}

void GtkShell::RevealApp() {
  PostToMainLoop([this] {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    // Unlike ShowWindow, this presents the window with an explicit GDK_CURRENT_TIME timestamp.
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  });
}

void GtkShell::QuitApp() { RequestQuit(); }

void GtkShell::RequestQuit() {
  // Does nothing once the shell is not running. before_close runs on its own thread and may block;
  // true keeps the application open, and with no hook the quit goes ahead.
  if (!Running()) return;
  std::thread([this] {
    RunReportingExceptions("quit", [this] {
      bool keep = options_.hooks.before_close ? options_.hooks.before_close(*this) : false;
      if (!keep) PostToMainLoop([this] { EndMainLoop(); });
    });
  }).detach();
}

void GtkShell::EndMainLoop() {
  // Runs only on the main loop, where ending_ makes a repeated quit harmless. Destroying the
  // window also destroys the view inside it, so both pointers are cleared for the posted window
  // tasks and for Activate.
  if (ending_) return;
  ending_ = true;
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  g_application_quit(G_APPLICATION(app_));
}

Status GtkShell::OpenInBrowser(std::string_view url) {
  // A refused address is dropped without a word; a helper that failed is the
  // caller's to show.
  auto opened = opener_.Open(url);
  // Only an error whose Is matches that text counts as a refusal; every other failure is both
  // printed and returned.
  if (!opened && !opened.error().Is("unsafe address refused")) {
    Warn("{}", opened.error().Text());
    return opened;
  }
  return Ok();
}

}  // namespace velmora::shell
