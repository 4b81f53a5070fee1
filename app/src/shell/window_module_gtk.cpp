// The window module: the window application on GTK 3 and WebKitGTK 4.1, loaded by the program
// only when it opens a window (see window_host.h).
//
// One window "main" holds a web view showing brackwen://localhost/index.html, drawn in the page's
// background from the start and keeping no web data on disk. The scheme handler
// serves only the embedded assets. The bridge is a user script, injected at document start
// into the top frame, that defines window.brackwen.invoke(command, args); each call crosses as
// JSON text through a script message handler with reply, and its reply comes back as JSON text
// on the GTK main loop. Navigation away from the origin, new windows and permission requests
// are refused. Every GTK and WebKit call happens on the main thread. The command layer, the
// assets and the start-up are the program's, reached through the WindowHost it passes in.
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/shell_services.h"
#include "shell/page_assets.h"
#include "shell/window_application.h"
#include "shell/window_host.h"

namespace brackwen {
namespace {

constexpr std::string_view kScheme = "brackwen";
constexpr std::string_view kOrigin = "brackwen://localhost";
constexpr std::string_view kMessageHandler = "brackwen";
constexpr int kWidth = 1180;
constexpr int kHeight = 760;
constexpr int kMinWidth = 940;
constexpr int kMinHeight = 620;
constexpr const char* kPickerTitle = "Choose a folder";

// Defines the page's shell object. A reply is a JSON envelope: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}; a failure rejects with the error text.
constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.brackwen;
  async function invoke(command, args) {
    const text = await channel.postMessage(
        JSON.stringify({command: String(command), args: args === undefined ? {} : args}));
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  }
  Object.defineProperty(window, 'brackwen', {value: Object.freeze({invoke})});
})();
)js";

// Runs `work` on the GTK main loop.
void run_on_main_loop(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool within_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text = uri;
  return text.starts_with(kOrigin) && text.size() > kOrigin.size() && text[kOrigin.size()] == '/';
}

// The window's services for the command layer and the attention request. The window pointer is
// touched on the main thread only; worker threads reach it through run_on_main_loop().
class GtkShellServices : public ShellServices {
 public:
  // Main thread: the window exists from here until window_closed().
  void window_opened(GtkWindow* window) { window_ = window; }

  // Main thread: the window is gone. Every folder picker still waiting answers null, and later
  // ones fail, so no worker waits for a main loop that no longer runs.
  void window_closed() {
    window_ = nullptr;
    std::vector<std::shared_ptr<PendingPick>> waiting;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting.swap(pending_);
    }
    for (auto& pick : waiting) pick->answer(std::optional<std::filesystem::path>());
  }

  Result<std::optional<std::filesystem::path>> pick_folder() override {
    auto pick = std::make_shared<PendingPick>();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return fail("the window main is closed");
      pending_.push_back(pick);
    }
    run_on_main_loop([this, pick] { show_folder_chooser(pick); });
    Result<std::optional<std::filesystem::path>> chosen = pick->answered.get_future().get();
    std::lock_guard lock(mutex_);
    std::erase(pending_, pick);
    return chosen;
  }

  void request_main_window_attention() override {
    run_on_main_loop([this] {
      if (window_ != nullptr) gtk_window_set_urgency_hint(window_, TRUE);
    });
  }

 private:
  struct PendingPick {
    std::promise<Result<std::optional<std::filesystem::path>>> answered;
    std::once_flag once;

    void answer(Result<std::optional<std::filesystem::path>> chosen) {
      std::call_once(once, [&] { answered.set_value(std::move(chosen)); });
    }
  };

  // What a response hands back: the pick it answers and the services, for the last folder.
  struct Response {
    GtkShellServices* services;
    std::shared_ptr<PendingPick> pick;
  };

  // Main thread: where the picker opens. The folder picked last while it still is one, else the
  // home folder; the system's "Recent" list, its own default, is empty for a new user and holds
  // no folders to choose.
  std::string starting_folder() const {
    if (!last_picked_.empty() && g_file_test(last_picked_.c_str(), G_FILE_TEST_IS_DIR)) {
      return last_picked_;
    }
    return g_get_home_dir();
  }

  // Main thread.
  void show_folder_chooser(const std::shared_ptr<PendingPick>& pick) {
    if (window_ == nullptr) {
      pick->answer(fail("the window main is closed"));
      return;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        kPickerTitle, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // A path typed after Ctrl+L names the folder chosen as it stands; the list need not show it.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), starting_folder().c_str());
    auto* waiting = new Response{this, pick};
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          Response& answer = *static_cast<Response*>(data);
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
            char* path = file != nullptr ? g_file_get_path(file) : nullptr;
            if (path != nullptr) {
              chosen = std::filesystem::path(path);
              answer.services->last_picked_ = path;
            }
            g_free(path);
            if (file != nullptr) g_object_unref(file);
          }
          answer.pick->answer(std::move(chosen));
          g_object_unref(dialog);
        }),
        waiting, +[](gpointer data, GClosure*) { delete static_cast<Response*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  GtkWindow* window_ = nullptr;  // main thread only
  std::string last_picked_;      // main thread only: the folder the picker answered last
  std::mutex mutex_;
  bool closed_ = false;                                // guarded by mutex_
  std::vector<std::shared_ptr<PendingPick>> pending_;  // guarded by mutex_
};

// What the window's callbacks share; lives for the whole of the module's entry.
struct Window {
  WindowHost& host;
  std::shared_ptr<GtkShellServices> services = std::make_shared<GtkShellServices>();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Main thread: answers one bridge call and lets go of the reply and its script context.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  Window& shell = *static_cast<Window*>(data);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  auto refuse = [&](std::string_view text) {
    send_reply(reply, context, shell.host.refusal(text));
    return TRUE;
  };
  // Calls are taken only from our own page.
  if (!within_origin(webkit_web_view_get_uri(shell.view))) return refuse("not the program's page");
  if (!jsc_value_is_string(message)) return refuse("a call must be JSON text");
  char* text = jsc_value_to_string(message);
  const std::string call(text);
  g_free(text);
  shell.host.call(call, [reply, context](std::string envelope) {
    run_on_main_loop(
        [reply, context, envelope = std::move(envelope)] { send_reply(reply, context, envelope); });
  });
  return TRUE;
}

// Main thread: serves brackwen://localhost/<path> from the asset table, nothing else.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  WindowHost& host = *static_cast<WindowHost*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  Result<ServedAsset> asset = within_origin(uri)
                                  ? host.page_asset(webkit_uri_scheme_request_get_path(request))
                                  : fail("no such asset");
  if (!asset) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* kept = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      kept->data(), kept->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (within_origin(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  return FALSE;
}

void set_window_icon(WindowHost& host, GtkWindow* window) {
  Result<ServedAsset> logo = host.page_asset("/quill.png");
  if (!logo) return;
  const std::string& png = logo->bytes;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  }
  g_object_unref(loader);
}

// The window's own background, shown before the web view draws, is the page's too; the theme's
// would flash light for a moment.
void paint_page_background(GtkWidget* window) {
  GtkCssProvider* provider = gtk_css_provider_new();
  const std::string css = fmt::format("window {{ background-color: {}; }}", kPageBackground);
  if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

// The page stores nothing, so its web view keeps no data of its own: an ephemeral context holds
// its caches in memory, and no folder of WebKit's appears beside the program's data folder.
WebKitWebView* make_web_view(Window& shell) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request,
                                         &shell.host, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(
      std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::brackwen",
                   G_CALLBACK(on_bridge_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kMessageHandler).c_str(), nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  GdkRGBA background;
  if (gdk_rgba_parse(&background, std::string(kPageBackground).c_str())) {
    webkit_web_view_set_background_color(view, &background);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  return view;
}

void open_main_window(Window& shell) {
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_widget_set_name(shell.window, "main");
  gtk_window_set_title(window, "Brackwen");
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  set_window_icon(shell.host, window);
  paint_page_background(shell.window);
  g_signal_connect(shell.window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* closed = static_cast<Window*>(data);
                     closed->window = nullptr;
                     closed->services->window_closed();
                     gtk_main_quit();
                   }),
                   &shell);
  shell.view = make_web_view(shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  shell.services->window_opened(window);
  webkit_web_view_load_uri(shell.view, (std::string(kOrigin) + std::string(kPagePath)).c_str());
  gtk_widget_show_all(shell.window);
}

// A request to end the program (SIGTERM from `kill` or the session's end, SIGINT, SIGHUP) closes
// the window, so the program ends the way it ends when the user closes it: what it started goes
// with it. GLib turns the signal into an event of the main loop, where the window may be touched.
void close_window_on_end_signals(Window& shell) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          auto* ending = static_cast<Window*>(data);
          if (ending->window != nullptr) gtk_widget_destroy(ending->window);
          return G_SOURCE_CONTINUE;
        },
        &shell);
  }
}

// Registers the application on the session bus. Returns it when this process is the first
// instance, or when there is no bus to ask (the instance lock decides then). Returns null when
// another process is the first instance: it has been asked to bring its window forward.
GtkApplication* claim_application() {
  GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    g_error_free(error);  // not unique on the bus; the instance lock still is
    return application;
  }
  if (!g_application_get_is_remote(G_APPLICATION(application))) return application;
  g_application_activate(G_APPLICATION(application));
  // The request must leave before this process does.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(application);
  return nullptr;
}

}  // namespace

}  // namespace brackwen

extern "C" __attribute__((visibility("default"))) int brackwen_window_main(
    int argc, char** argv, brackwen::WindowHost& host) {
  using namespace brackwen;
  static_assert(std::is_same_v<decltype(&brackwen_window_main), WindowEntry>);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("Brackwen failed to start: no display to open the window on\n", stderr);
    return kWindowStartFailureExitCode;
  }
  GtkApplication* application = claim_application();
  if (application == nullptr) return 0;  // the first instance shows its window
  if (!host.claim_instance()) {
    std::fputs("Brackwen failed to start: Brackwen is already running\n", stderr);
    g_object_unref(application);
    return kWindowStartFailureExitCode;
  }
  Window shell{.host = host};
  host.open(shell.services);
  open_main_window(shell);
  close_window_on_end_signals(shell);
  // A later start of the program, found on the session bus, asks this one to show its window.
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto& window = *static_cast<Window*>(data);
                     if (window.window != nullptr) gtk_window_present(GTK_WINDOW(window.window));
                   }),
                   &shell);
  host.start();
  gtk_main();
  host.stop();
  g_object_unref(application);  // gives the name on the bus up
  return 0;
}
