/*
 * Runs the GTK/WebKit window that hosts the page. RunShell first claims the single instance, then
 * builds a GtkShell. The GtkShell serves embedded files over the vn scheme, injects the bridge
 * script, and routes page messages either to shell commands on the main loop or to App::Call on a
 * worker executor. Other threads reach GTK through OnMain, which queues work on the default main
 * context; GetGeometry and PickFolder block their caller on a promise until that work answers. The
 * destroy handler nulls window_ and view_ and ends gtk_main, after which RunShell joins the
 * start-up task, shuts the app down and releases the instance.
 */
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "apperror.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"
#include "shell/assets.h"
#include "shell/singleinstance.h"
#include "shell/testdriver.h"

namespace vn::gui {

namespace {

// AssetPathOf maps this first page to "index.html".
constexpr const char* kStartUri = "vn://app/index.html";

// Runs `fn` on the main loop (at once when already there).
void OnMain(std::function<void()> fn) {
  // The function goes on the heap so it lives until the main loop runs it. The destroy notify
  // deletes it whether or not it ran.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes each queued function run once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell : public Window {
 public:
  // The constructing thread is taken as the main thread, because RunShell builds the shell on the
  // thread that later runs gtk_main.
  GtkShell(App& app, const ShellOptions& opts) : app_(app), opts_(opts), main_thread_(std::this_thread::get_id()) {}

  Error Create();
  // OnLoadChanged fires when this navigation finishes.
  void Load() { webkit_web_view_load_uri(view_, kStartUri); }

  // Window
  void Emit(std::string_view name, std::optional<std::string> data) override {
    // The name is copied because the string_view may point at storage that is gone by the time the
    // main loop runs the lambda.
    OnMain([this, name = std::string(name), data = std::move(data)] {
      // After destroy view_ is null, so events emitted late are dropped.
      if (!view_) return;
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "name", "s", name.c_str());
      // Absent data is sent as the empty string, which the page expression turns into undefined.
      // Any other data must be JSON text, because it goes through JSON.parse.
      g_variant_dict_insert(&dict, "data", "s", data ? data->c_str() : "");
      GVariant* args = g_variant_dict_end(&dict);
      // The dict entries become the function's named arguments name and data. No callback is
      // passed, so the result is ignored.
      webkit_web_view_call_async_javascript_function(
          view_, "if (window.vn) window.vn.__emit(name, data === '' ? undefined : JSON.parse(data));", -1, args,
          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  Geometry GetGeometry() override {
    // Off the main thread, the caller blocks on the future until the main loop has read the
    // window.
    if (std::this_thread::get_id() == main_thread_) return GeometryNow();
    auto p = std::make_shared<std::promise<Geometry>>();
    auto f = p->get_future();
    // std::function needs a copyable lambda and a promise cannot be copied, so the promise is held
    // by shared_ptr.
    OnMain([this, p] { p->set_value(GeometryNow()); });
    return f.get();
  }

  void Move(int64_t x, int64_t y) override {
    OnMain([this, x, y] {
      // Coordinates are narrowed to int for GTK, and nothing happens once the window is destroyed.
      if (window_) gtk_window_move(window_, static_cast<int>(x), static_cast<int>(y));
    });
  }

  void Present() override {
    OnMain([this] {
      if (!window_) return;
      gtk_window_deiconify(window_);
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_present(window_);
      // Keep-above lifts the window over the others for 200 ms. The timeout then clears it so the
      // window does not stay pinned on top.
      gtk_window_set_keep_above(window_, TRUE);
      g_timeout_add(
          200,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkShell*>(data);
            if (self->window_) gtk_window_set_keep_above(self->window_, FALSE);
            return G_SOURCE_REMOVE;
          },
          this);
    });
  }

  // Runs an async function body in the page (the test driver); `done` gets the reply line.
  void RunScript(const std::string& body, std::function<void(std::string)> done) {
    // mutable is needed so done can be moved out of the lambda's own copy.
    OnMain([this, body, done = std::move(done)]() mutable {
      if (!view_) {
        // This has the same reply shape as a failed script, so the driver sees a closed window as
        // an error.
        done(R"({"ok":false,"error":"the window is closed"})");
        return;
      }
      // Ownership passes to the async callback, which takes it back in a unique_ptr so it is freed
      // after the reply.
      auto* heap = new std::function<void(std::string)>(std::move(done));
      webkit_web_view_call_async_javascript_function(
          view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> finish(static_cast<std::function<void(std::string)>*>(data));
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
            JsonWriter w;
            w.BeginObject();
            if (!value) {
              w.Member("ok", false).Member("error", err ? err->message : "no result");
              if (err) g_error_free(err);
            } else {
              // undefined, and any value without a JSON form, becomes null. A result {a:1} is sent
              // as ok true with value {"a":1}.
              char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
              w.Member("ok", true).Key("value").Raw(json ? std::string_view(json) : std::string_view("null"));
              g_free(json);
              g_object_unref(value);
            }
            w.EndObject();
            (*finish)(w.Take());
          },
          heap);
    });
  }

  // An interrupt or terminate signal closes the window as the user would.
  void CloseWindow() {
    // gtk_window_close goes through delete-event, so OnBeforeClose can still keep the window open.
    if (window_) gtk_window_close(window_);
  }

  // Blocks the caller until the dialog closes. A cancelled dialog, or one with no filename, gives
  // the empty string rather than an error.
  Result<std::string> PickFolder(const std::string& title) override {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    OnMain([this, p, title] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      std::string chosen;
      // gtk_native_dialog_run spins a nested main loop, so other main-loop work keeps running
      // while the dialog is open.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          chosen = name;
          g_free(name);
        }
      }
      g_object_unref(dialog);
      p->set_value(chosen);
    });
    return f.get();
  }

  void StartTimer(int interval_ms, std::function<void()> fn) override {
    OnMain([this, interval_ms, fn = std::move(fn)] {
      // A start while a timer is already running is ignored, so the first function and interval
      // stay in effect.
      if (timer_ != 0) return;
      timer_fn_ = fn;
      timer_ = g_timeout_add(
          static_cast<guint>(interval_ms),
          [](gpointer data) -> gboolean {
            static_cast<GtkShell*>(data)->timer_fn_();
            // Continuing keeps the timer firing every interval_ms until StopTimer removes it.
            return G_SOURCE_CONTINUE;
          },
          this);
    });
  }

  void StopTimer() override {
    auto stop = [this] {
      if (timer_ != 0) g_source_remove(timer_);
      timer_ = 0;
    };
    // On the main thread the timer is removed before StopTimer returns. From any other thread the
    // removal is queued, so a tick may still run first.
    if (std::this_thread::get_id() == main_thread_) {
      stop();
    } else {
      OnMain(stop);
    }
  }

 private:
  Geometry GeometryNow() {
    Geometry g;
    // A destroyed window yields a default Geometry.
    if (!window_) return g;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    g.x = x;
    g.y = y;
    g.width = w;
    g.height = h;
    g.maximized = gtk_window_is_maximized(window_);
    return g;
  }

  static void ServeScheme(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = AssetPathOf(uri ? uri : "");
    std::optional<std::string_view> body = path ? FindAsset(*path) : std::nullopt;
    if (!body) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The bytes live in the program for its whole life: no copy.
    GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    // The type is kept in a string so its c_str stays valid for both the response and the header.
    std::string type(MimeType(*path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are dropped here, after the request is finished.
    g_object_unref(response);
    g_object_unref(stream);
  }

  // New windows are always refused. A navigation is allowed only to an address AssetPathOf
  // accepts, so an http address is logged and ignored. FALSE leaves every other decision to
  // WebKit's default.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !AssetPathOf(uri)) {
        Log().Warn("shell: navigation refused", {F("uri", uri ? uri : "")});
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
#ifdef NDEBUG
    return TRUE;  // no context menu (and with it no inspector) in release builds
#else
    return FALSE;
#endif
  }

  // Records the last single left press with root coordinates and event time, which the drag
  // command needs for gtk_window_begin_move_drag. Double-press events are not recorded.
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
      self->last_press_ = {event->x_root, event->y_root, event->time, true};
    }
    return FALSE;  // the page still sees the press
  }

  // Each finished load tells the app the DOM is ready, but the test driver is checked only once.
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<GtkShell*>(data);
    self->app_.OnDomReady();
    if (!self->driver_checked_) {  // test scripts run in the loaded page only
      self->driver_checked_ = true;
      MaybeStartTestDriver([self](const std::string& body, std::function<void(std::string)> done) {
        self->RunScript(body, std::move(done));
      });
    }
  }

  // Returning TRUE stops the close, so a true from OnBeforeClose keeps the window open.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<GtkShell*>(data)->app_.OnBeforeClose() ? TRUE : FALSE;
  }

  // Returning TRUE tells WebKit that this handler answers the reply, now or later.
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    static_cast<GtkShell*>(data)->HandleMessage(value, reply);
    return TRUE;
  }

  // Reads {method, args} from the page. A missing or non-string method becomes empty, and args
  // defaults to an empty array but otherwise keeps whatever JSON the page sent.
  void HandleMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    char* text = jsc_value_to_json(value, 0);
    auto msg = ParseJson(text ? text : "");
    g_free(text);
    JSCContext* jsctx = jsc_value_get_context(value);
    std::string method;
    nlohmann::json args = nlohmann::json::array();
    if (msg && msg->is_object()) {
      if (auto it = msg->find("method"); it != msg->end() && it->is_string()) method = it->get<std::string>();
      if (auto it = msg->find("args"); it != msg->end()) args = *it;
    }
    // This is a prefix test. For example, "shell:quit" runs ShellCommand("quit") at once on the
    // main loop, and every other method goes to App::Call on calls_.
    if (method.rfind("shell:", 0) == 0) {
      ReplyNow(jsctx, reply, ShellCommand(method.substr(6)));
      return;
    }
    // The context and reply are referenced before the work leaves the main loop, because the
    // result arrives later. The OnMain callback answers first and then drops both references.
    g_object_ref(jsctx);
    webkit_script_message_reply_ref(reply);
    App* app = &app_;
    calls_.Post("gui-call", [app, jsctx, reply, method = std::move(method), args = std::move(args)] {
      Result<std::string> result = app->Call(method, args);
      // The reply goes back on the main loop, where the WebKit objects are used.
      OnMain([jsctx, reply, result = std::move(result)] {
        ReplyNow(jsctx, reply, result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsctx);
      });
    });
  }

  // Success resolves the page's promise with the result string, which the bridge parses as JSON.
  // Failure rejects it with the error text.
  static void ReplyNow(JSCContext* jsctx, WebKitScriptMessageReply* reply, const Result<std::string>& result) {
    if (result) {
      JSCValue* v = jsc_value_new_string(jsctx, result->c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().Text().c_str());
    }
  }

  // Window commands return "null", so the page's JSON.parse yields null. environment returns a
  // JSON object with a fixed platform and arch.
  Result<std::string> ShellCommand(const std::string& command) {
    if (command == "minimise") {
      gtk_window_iconify(window_);
    } else if (command == "toggleMaximise") {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    } else if (command == "quit") {
      gtk_window_close(window_);
    } else if (command == "drag") {
      // Without a recorded press, drag does nothing.
      if (last_press_.valid) {
        gtk_window_begin_move_drag(window_, 1, static_cast<int>(last_press_.x), static_cast<int>(last_press_.y),
                                   last_press_.time);
      }
    } else if (command == "environment") {
      JsonWriter w;
      w.BeginObject().Member("platform", "linux").Member("arch", "amd64");
#ifdef NDEBUG
      w.Member("buildType", "production");
#else
      w.Member("buildType", "debug");
#endif
      w.EndObject();
      return w.Take();
    } else {
      // Any unknown command rejects the page's call with INVALID_ARGUMENT.
      return Fail(AppError{"INVALID_ARGUMENT", "unknown shell command " + command}.ToError());
    }
    return std::string("null");
  }

  struct Press {
    double x = 0, y = 0;
    guint32 time = 0;
    bool valid = false;
  };

  App& app_;
  ShellOptions opts_;
  std::thread::id main_thread_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  guint timer_ = 0;
  std::function<void()> timer_fn_;
  Press last_press_;
  // Set after the first finished load, so MaybeStartTestDriver runs once even when the page
  // reloads.
  bool driver_checked_ = false;
  // The page's calls, off the main loop: a call may wait on the service for as long as it takes,
  // so a page that sends many at once waits for a free thread rather than taking one each.
  Executor calls_{"gui-call", kPageCallThreads};
};

// Builds the context, the content manager and the view before the window. The view and window
// pointers set here are cleared only by the destroy handler.
Error GtkShell::Create() {
  WebKitWebContext* context = webkit_web_context_new();
  // Every vn: request goes to ServeScheme, which ignores the data pointer.
  webkit_web_context_register_uri_scheme(context, "vn", &GtkShell::ServeScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vn");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Builds the JSON name list; for example, names a and b give ["a","b"]. A size above one means
  // something follows the opening bracket, so a comma is needed.
  std::string names = "[";
  for (const auto& n : App::MethodNames()) {
    if (names.size() > 1) names += ",";
    AppendJsonString(names, n);
  }
  names += "]";
  std::string script(BridgeScript());
  // Only the first __VN_METHODS__ in the script is replaced.
  script.replace(script.find("__VN_METHODS__"), std::string_view("__VN_METHODS__").size(), names);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The with-reply handler gives OnMessage a reply object that it may answer later.
  g_signal_connect(content, "script-message-with-reply-received::vn", G_CALLBACK(&GtkShell::OnMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vn", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  // The view holds its own references to these, so this function's references are dropped.
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::OnDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::OnContextMenu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShell::OnButtonPress), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::OnLoadChanged), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, opts_.title.c_str());
  // The window has no decorations, so the page draws its own title bar and starts drags through
  // the bridge.
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, opts_.width, opts_.height);
  GdkGeometry hints{};
  hints.min_width = opts_.min_width;
  hints.min_height = opts_.min_height;
  // Only the minimum size is hinted, and the max fields are ignored.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (opts_.maximised) gtk_window_maximize(window_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::OnDelete), this);
  // Nulling both pointers makes every later main-loop task skip the window, and gtk_main_quit lets
  // RunShell continue.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkShell*>(data);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  gtk_widget_show_all(GTK_WIDGET(window_));
  return kOk;
}

// Continuing keeps the handler installed, so a second signal tries again after a close that
// OnBeforeClose refused.
gboolean CloseOnSignal(gpointer data) {
  static_cast<GtkShell*>(data)->CloseWindow();
  return G_SOURCE_CONTINUE;
}

// The message handed to Acquire: the working directory, or empty if getcwd fails, and an empty
// args list.
std::string SecondStartMessage() {
  char cwd[4096];
  JsonWriter w;
  w.BeginObject().Member("working_dir", ::getcwd(cwd, sizeof cwd) ? cwd : "").Key("args").BeginArray().EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace

// There are three outcomes: kNoWindow on any error, kHandedOver when another instance holds the
// lock, and kClosed after this window closes.
std::pair<ShellOutcome, Error> RunShell(const ShellOptions& options, App& app) {
  auto instance = SingleInstance::Acquire(InstanceDir(), options.single_instance_id, SecondStartMessage());
  if (!instance) return {ShellOutcome::kNoWindow, instance.error()};
  if (!*instance) return {ShellOutcome::kHandedOver, kOk};

  // gtk_init_check fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    return {ShellOutcome::kNoWindow, Error::New("shell: cannot open the display")};
  }
  // Never freed: tasks that outlive the window (a call in flight, the event bridge) may still
  // hand it work, which then simply never runs.
  auto* shell = new GtkShell(app, options);
  // The app gets the window before Create, so its methods have a target from the start.
  app.SetWindow(shell);
  if (Error err = shell->Create()) return {ShellOutcome::kNoWindow, err};
  // Both signals go through the same close path as the user's close button.
  g_unix_signal_add(SIGINT, &CloseOnSignal, shell);
  g_unix_signal_add(SIGTERM, &CloseOnSignal, shell);
  (*instance)->Serve([&app](std::string) { app.onSecondInstance(); });
  // The start-up dial may take seconds: it runs beside the page's load, and every method that
  // needs the service waits for it.
  Task startup = Go("startup", [&app] { app.OnStartup(); });
  // Loading starts after the start-up task, so the page and the service dial proceed side by side.
  shell->Load();
  gtk_main();
  // Start-up is joined before OnShutdown, so shutdown never overlaps it.
  startup.Join();
  app.OnShutdown();
  // Releases the single-instance claim, and only after shutdown.
  instance->reset();
  return {ShellOutcome::kClosed, kOk};
}

}  // namespace vn::gui
