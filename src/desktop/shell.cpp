// The desktop shell on GTK 3 and WebKitGTK: one window "main" showing the packed page through the
// "brindlex" URI scheme, the page's command bridge, the tray icon, and one instance per user
// through GApplication on the session bus.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/exit_cleanup.hpp"
#include "base/platform.hpp"
#include "desktop/acl.hpp"
#include "desktop/assets.hpp"
#include "desktop/commands.hpp"
#include "desktop/device_login.hpp"
#include "desktop/mcp_commands.hpp"
#include "desktop/plugin_commands.hpp"
#include "desktop/shell.hpp"
#include "desktop/tray_probe.hpp"

namespace brindlex::embedded {
EmbeddedSet shell_scripts();
}

namespace brindlex {
namespace {

using desktop::Answer;

constexpr const char* kAppId = "org.brindlex.Brindlex";
constexpr const char* kScheme = "brindlex";
constexpr std::string_view kOrigin = "brindlex://app";
constexpr const char* kStartPage = "brindlex://app/index.html";

// Filled before the window exists and then moved into the shell, which serves the page and the
// icons from it.
struct Context {
  EmbeddedSet assets;
  std::string icon_png;
};

// The state of the running window program. Window and view are null until create_window has run
// and again after the window is destroyed, so methods test them first. The widgets belong to the
// main thread; of the methods, emit is written to be called from other threads too.
class GtkShell final : public desktop::ShellServices {
 public:
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  Context context;
  // Two threads carry the coroutine commands and the sign-in pollers.
  boost::asio::thread_pool runtime_pool{2};
  desktop::AppState state;
  desktop::DeviceLogin login;
  // Holds references to this object and its members, so the shell has to stay where it was
  // created.
  desktop::CommandContext commands{state, *this, login};

  Result<void> hide_window() override {
    if (!window) return std::unexpected(std::string("window main does not exist"));
    // Hidden with no tray icon to bring it back, the window would be lost until a second launch.
    if (!desktop::tray_available())
      return std::unexpected(std::string(
          "this desktop has no system tray, so the window stays open (closing it quits Brindlex)"));
    // Hidden, not destroyed: the page lives on and still receives events while the tray icon is
    // all that shows.
    gtk_widget_hide(window);
    return {};
  }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    // Encoded twice: this dump makes the JSON text, and the dump inside the script turns that text
    // into a quoted literal with its own quotes escaped.
    const std::string detail = nlohmann::json{{"event", event}, {"payload", payload}}.dump();
    // A JSON text inside a JS string literal, parsed in the page: nothing in it can run.
    auto* script = new std::string(
        fmt::format("window.dispatchEvent(new CustomEvent('brindlex:event', {{detail: JSON.parse({})}}));",
                    nlohmann::json(detail).dump()));
    // WebKit must be called on the main thread, so the script is handed to the default main
    // context. The string is on the heap because it has to survive until then, and the last
    // callback frees it.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<std::string*>(data);
          // The window may have gone between emit and this call; the event is then dropped.
          if (auto* self = instance(); self && self->view)
            webkit_web_view_evaluate_javascript(self->view, s->c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
          return G_SOURCE_REMOVE;
        },
        script, [](gpointer data) { delete static_cast<std::string*>(data); });
  }

  boost::asio::any_io_executor runtime() override { return runtime_pool.get_executor(); }

  // Main thread only, as gtk_dialog_run runs a nested main loop until the user decides. Cancelling
  // is not an error: it gives an empty optional.
  Result<std::optional<std::string>> pick_file(std::string_view title, std::string_view start_dir) override {
    if (!window) return std::unexpected(std::string("window main does not exist"));
    const std::string heading(title);
    GtkWidget* chooser = gtk_file_chooser_dialog_new(heading.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                     "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                     nullptr);
    // Key files live in hidden folders (~/.ssh): show them.
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(chooser), TRUE);
    // The view may lack a terminating zero, so it is copied before GTK reads it as a C string.
    if (!start_dir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), std::string(start_dir).c_str());
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      // GTK returns null when the choice has no local path, which then counts as nothing chosen;
      // otherwise the string is ours to free.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(chooser);
    return chosen;
  }

  // Lets the plain C callback in emit find the shell. It is null until run_gui sets it, before the
  // main loop starts.
  static GtkShell*& instance() {
    static GtkShell* self = nullptr;
    return self;
  }

  // Brings the window up from hidden or covered. A second launch also restores a minimised window,
  // while the tray's menu entry passes false.
  void present(bool unminimise) {
    if (!window) return;
    if (unminimise) gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }
};

// --- the page's requests -------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto answer = desktop::answer_asset_request(shell->context.assets, uri, kOrigin);
  auto* body = new std::string(std::move(answer.body));
  // The stream reads the string's bytes in place without copying them, so the string must live as
  // long as the stream does.
  GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
  // The stream owns the body.
  g_object_set_data_full(G_OBJECT(stream), "body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes over the headers here, so they are not released below, unlike the response
  // and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  // The address is null before anything has loaded, which counts as a foreign page.
  return uri && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

// Answers go back on the main thread, as {ok, value} or {ok, error}, whatever thread finished.
struct PendingReply {
  // Both pointers are references taken in on_message and given back by the shared pointer's
  // deleter there, so copies of the pending reply keep them alive.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(std::shared_ptr<PendingReply> pending, Answer answer) {
  struct Job {
    std::shared_ptr<PendingReply> pending;
    Answer answer;
  };
  // Handing over to the main context lets a command finish on a runtime thread, though WebKit's
  // reply and script objects belong to the main thread.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        // A successful answer's text is JSON already and is put in as it stands: null gives
        // {"ok":true,"value":null}. An error is plain text, so it goes through dump to be quoted
        // and escaped.
        const std::string text = job->answer.ok
                                     ? "{\"ok\":true,\"value\":" + job->answer.text + "}"
                                     : nlohmann::json{{"ok", false}, {"error", job->answer.text}}.dump();
        JSCValue* value = jsc_value_new_from_json(job->pending->context, text.c_str());
        webkit_script_message_reply_return_value(job->pending->reply, value);
        g_object_unref(value);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(pending), std::move(answer)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

Answer builtin_command(const std::string& name, const nlohmann::json& args) {
  // Permission comes first, so a refused name gets the refusal and not the "not found" answer
  // further down.
  if (auto ok = desktop::authorise_builtin(name, "main", true); !ok) return Answer::error(ok.error());
  // Nothing is registered for listeners: emit dispatches every event to the page itself, so
  // agreeing is enough.
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return Answer::null();
  if (name == "plugin:shell|open") {
    // A missing or non-text path becomes an empty string and is put to open_allowed like any
    // other.
    const auto path = args.is_object() && args.contains("path") && args["path"].is_string()
                          ? args["path"].get<std::string>()
                          : std::string();
    if (!desktop::open_allowed(path)) return Answer::error("Not allowed to open path " + path);
    auto opened = platform::open_with_system(path);
    return opened ? Answer::null() : Answer::error(opened.error());
  }
  return Answer::error(fmt::format("Command {} not found", name));
}

// Takes one message from the page to its reply. Each path returns TRUE, which tells WebKit that
// the reply is dealt with, even where a coroutine sends it later.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // WebKit's reply and context are borrowed for this call alone, so a reference to each is taken
  // for answers that come after it returns.
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))},
      [](PendingReply* p) {
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        delete p;
      });
  // Only the packed page may talk to the program.
  if (!own_page(shell->view)) {
    send_reply(pending, Answer::error("Command refused: the page is not the application's own"));
    return TRUE;
  }
  char* json_text = jsc_value_to_json(message, 0);
  // Parsing does not throw: unreadable text, like the "null" used when there is no JSON, ends up
  // as a non-object and is answered as malformed.
  auto msg = nlohmann::json::parse(json_text ? json_text : "null", nullptr, false);
  g_free(json_text);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    send_reply(pending, Answer::error("Malformed command message"));
    return TRUE;
  }
  const std::string name = msg["cmd"].get<std::string>();
  // A message without args is treated as one with an empty object, so commands that take none need
  // not send it.
  desktop::Args args{msg.contains("args") ? msg["args"] : nlohmann::json::object()};
  // Names with this prefix are handled apart from the command table, so they never reach dispatch.
  if (name.starts_with("plugin:")) {
    send_reply(pending, builtin_command(name, *args.json));
    return TRUE;
  }
  // The callback holds its own reference to the pending reply, because a coroutine command calls
  // it after this function has ended.
  const bool handled = desktop::dispatch(shell->commands, name, args,
                                         [pending](Answer a) { send_reply(pending, std::move(a)); });
  if (!handled) send_reply(pending, Answer::error(fmt::format("Command {} not found", name)));
  return TRUE;
}

// The window stays on the packed page; web links go to the user's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those on responses, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  // Only navigation within the packed page is let through; a request for a new window is not, even
  // for one of its own addresses.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(std::string(kOrigin) + "/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The user's click is required, so a script cannot open the browser by itself. With or without
  // it, the navigation inside the window is dropped below.
  if (webkit_navigation_action_is_user_gesture(action) && desktop::open_allowed(target))
    (void)platform::open_with_system(std::string(target));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Gives null if the bytes are not a complete PNG; otherwise the caller gets a reference to
// release.
GdkPixbuf* icon_pixbuf(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* pixbuf = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the picture, so a reference of our own is needed before the loader is
    // released.
    if (pixbuf) g_object_ref(pixbuf);
  }
  if (loader) g_object_unref(loader);
  return pixbuf;
}

// Exits without running destructors or exit handlers, which is why stderr is flushed by hand.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "brindlex: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Builds the page's surroundings before the page: the scheme, the injected script and the message
// handler have to be in place when the start address is loaded at the end.
void create_window(GtkShell* shell) {
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marks the scheme as secure and open to cross-origin requests, so the page gets the browser
  // features WebKit keeps for secure origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string link_js(find_embedded(embedded::shell_scripts(), "link_opener.js").value_or(""));
  // Injected at document start, so it is in place before the page's own scripts run, and in the
  // top frame alone.
  WebKitUserScript* link_script = webkit_user_script_new(link_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, link_script);
  webkit_user_script_unref(link_script);
  // The part after the two colons must equal the handler name registered on the next line.
  // Connecting first means no message can arrive unheard.
  g_signal_connect(content, "script-message-with-reply-received::brindlex", G_CALLBACK(on_message), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "brindlex", nullptr);

  // The context and content manager can be given only at construction, hence g_object_new with
  // properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  shell->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The copy buttons write set-up commands, the URL and the token to the clipboard.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  GtkWidget* window = gtk_application_window_new(shell->app);
  shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "Brindlex");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  GdkGeometry min{};
  min.min_width = 700;
  min.min_height = 500;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  // A missing or damaged icon ends the program here, since build_context itself lets it pass as
  // empty data.
  if (GdkPixbuf* icon = icon_pixbuf(shell->context.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  } else {
    fatal("the application has no default window icon");
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  // Clearing both pointers turns later events into no-ops and later calls for the window into
  // errors or early returns. As this is the application's one window, its end also lets
  // g_application_run return.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<GtkShell*>(data);
                     s->window = nullptr;
                     s->view = nullptr;
                   }),
                   shell);
  webkit_web_view_load_uri(shell->view, kStartPage);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void build_tray(GtkShell* shell) {
  // The indicator takes its icon by name from a folder: the window icon, written once per user.
  const char* runtime_dir = g_get_user_runtime_dir();
  const std::filesystem::path dir = std::filesystem::path(runtime_dir ? runtime_dir : "/tmp") / "brindlex-icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  {
    // The block closes the stream, so the whole picture is on disk before the indicator is given
    // the folder.
    std::ofstream out(dir / "brindlex-tray.png", std::ios::binary | std::ios::trunc);
    out << shell->context.icon_png;
  }
  // Through its construct properties: libayatana-appindicator 0.5.94 deprecates both constructors,
  // and the properties are there in every release.
  GEnumClass* categories = G_ENUM_CLASS(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  // The category property takes the enum value's short text name, not its number. That text
  // belongs to the enum class, so the class is released only after the indicator is built.
  const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  auto* tray = APP_INDICATOR(g_object_new(APP_INDICATOR_TYPE, "id", "brindlex-tray", "category", category->value_nick,
                                          "icon-name", "brindlex-tray", "icon-theme-path", dir.c_str(), nullptr));
  g_type_class_unref(categories);
  if (!tray) fatal("failed to create the tray icon");
  app_indicator_set_title(tray, "Brindlex");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("Show Brindlex");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  gtk_widget_set_name(show, "show");
  gtk_widget_set_name(quit, "quit");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     static_cast<GtkShell*>(data)->present(false);
                   }),
                   shell);
  // Ends the main loop and no more; the clean-up follows in run_gui once g_application_run
  // returns.
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     g_application_quit(G_APPLICATION(static_cast<GtkShell*>(data)->app));
                   }),
                   shell);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray, GTK_MENU(menu));
  // Indicators have no left-click event of their own; a middle click shows the window.
  app_indicator_set_secondary_activate_target(tray, show);
  // An indicator starts out passive, which hides it, until it is made active.
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  shell->tray = tray;
}

// Runs at the first start and again for each later launch. The window comes first, so it is on its
// way before the daemon, the plugin installation and the tray are started.
void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  if (shell->window) {
    // A later launch handed over to this instance.
    shell->present(true);
    return;
  }
  create_window(shell);
  desktop::init_state(shell->state);
  desktop::spawn_default_plugins(*shell);
  build_tray(shell);
}

Context build_context() {
  Context c;
  c.assets = desktop::packed_frontend();
  auto icon = desktop::get_asset(c.assets, "/logo.png");
  if (icon) c.icon_png = std::move(*icon);
  return c;
}

// The context is built on a thread with an 8 MiB stack, as decompression may recurse deeply.
Context build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8388608 bytes.
  pthread_attr_setstacksize(&attr, 8u << 20);
  // Lives on this function's stack, which is sound because the thread is joined before it is read
  // or goes out of scope.
  struct Slot {
    Context context;
    bool ok = false;
  } slot;
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* s = static_cast<Slot*>(p);
    // An exception leaving a thread's start function would end the process, so it is caught and
    // shows only as ok staying false.
    try {
      s->context = build_context();
      s->ok = true;
    } catch (...) {
    }
    return nullptr;
  };
  if (int rc = pthread_create(&thread, &attr, body, &slot); rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!slot.ok) {
    std::fputs("brindlex: creating the generated application context faulted\n", stderr);
    std::fflush(stderr);
    // A code of its own, so this failure can be told from the 1 that fatal uses.
    std::_Exit(101);
  }
  return slot.context;
}

}  // namespace

// Runs the window program and does not return. The context is built before GTK is touched, and the
// shell is filled completely before the main loop can call on_activate.
void run_gui() {
  Context context = build_context_on_thread();
  if (!gtk_init_check(nullptr, nullptr))
    fatal("cannot open the desktop window: no display (use --mcp-server, --register, --unregister or --status)");

  // Without a session bus there is no single-instance rendezvous: start anyway, unguarded.
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  // Only a test for a bus, so the connection is released at once. With one, a second launch passes
  // its activation to the running instance and leaves the loop without opening a window.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) g_object_unref(bus);
  else flags = G_APPLICATION_NON_UNIQUE;

  // Never destroyed: the daemon and background tasks end with the process.
  auto* shell = new GtkShell();
  GtkShell::instance() = shell;
  shell->context = std::move(context);
  shell->app = gtk_application_new(kAppId, flags);
  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell);
  // No arguments are passed on, so GApplication does not try to interpret the program's own
  // options.
  const int status = g_application_run(G_APPLICATION(shell->app), 0, nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, so flushing and removing files must be done by
  // hand first. It also ends the daemon and the runtime threads without waiting for them.
  exit_cleanup::remove_all();
  std::_Exit(status);
}

}  // namespace brindlex
