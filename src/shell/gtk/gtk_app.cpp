#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/tray.hpp"

namespace shell::gtk {

// The object is allocated once and never deleted, so destructors that run late in process exit,
// such as a menu's, can still ask it which thread they are on.
MainThread& main_thread() {
  static auto* thread = new MainThread();
  return *thread;
}

// Takes ownership of the error. The message is copied before the free because it belongs to the
// GError; a null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

namespace {

constexpr const char* MESSAGE_HANDLER = "quillamore";
constexpr double WEB_PROCESS_MEMORY_POLL_SECONDS = 600;

// A document of the program's own, served under quillamore://localhost/.
bool is_own_page(const char* uri) { return uri && std::string_view(uri).starts_with(std::string(PAGE_ORIGIN) + "/"); }

// The page object: window.__QUILLAMORE__.core.invoke(cmd, args) posts the call
// as JSON text and returns the Promise of its reply; each plugin adds a member.
std::string page_object_script(const std::vector<Plugin>& plugins) {
  // The plugin scripts are pasted into this open function body, which is how they see `api` and
  // `invoke`. JSON.stringify throws on a cyclic argument; the catch turns that into a rejected
  // Promise, so callers have one way of failing to handle.
  std::string script = R"JS((function () {
  if (window.__QUILLAMORE__) return;
  const channel = window.webkit.messageHandlers.quillamore;
  function invoke(cmd, args) {
    try {
      return channel.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    } catch (error) {
      return Promise.reject(error);
    }
  }
  const api = { core: { invoke } };
)JS";
  for (const auto& plugin : plugins) script += plugin.page_script;
  // Freezing has to come after the plugin scripts, since a frozen `api` takes no new members.
  // Object.freeze is shallow, so each member is frozen first and then `api` itself.
  script += R"JS(
  for (const member of Object.values(api)) Object.freeze(member);
  Object.defineProperty(window, '__QUILLAMORE__', { value: Object.freeze(api), enumerable: true });
})();
)JS";
  return script;
}

// The one web context. The page keeps nothing between runs: no cache, cookies
// or storage on disk. What WebKit would otherwise spend while the helper sits
// idle is cut down for one small status page:
// - its web process measures its own memory footprint by walking
//   /proc/self/smaps, some 15 ms of CPU each time, every 30 s by default; it
//   does so every 10 minutes here;
// - this process would poll the system's memory (/proc/meminfo and the cgroup
//   files, read a byte at a time) every 5 s on a thread of its own, to warn
//   the web processes of memory pressure. WebKit reads its switch for that
//   when the context is made, so the switch is set only for that moment and
//   the programs the helper opens (the default browser) do not inherit it; a
//   value already in the environment is left as it is.
WebKitWebContext* make_web_context() {
  constexpr const char* NO_MEMORY_MONITOR = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
  const bool switched = g_getenv(NO_MEMORY_MONITOR) == nullptr;
  if (switched) g_setenv(NO_MEMORY_MONITOR, "1", TRUE);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, WEB_PROCESS_MEMORY_POLL_SECONDS);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  if (switched) g_unsetenv(NO_MEMORY_MONITOR);
  return context;
}

// The pixbuf borrows the pixels without copying them, so they must outlive it. Rows are packed
// RGBA: an image 32 pixels wide has a stride of 32 * 4 = 128 bytes.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  return gdk_pixbuf_new_from_data(image.pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4, nullptr,
                                  nullptr);
}

// The window's icon in the sizes taskbars and window lists ask for. The X11
// backend leaves an icon as large as the application image out of
// _NET_WM_ICON, so the list stops at 256 pixels.
GList* window_icons(const RgbaImage& image) {
  GdkPixbuf* full = pixbuf_of(image);
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER));
  g_object_unref(full);
  return icons;
}

// A window handle that may outlast its GTK widget: after destruction the pointers are null and
// show(), hide() and set_focus() return an error text.
class ShellWindow : public Window {
 public:
  ShellWindow(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {}

  std::string label() const override { return label_; }

  MaybeError show() override {
    return on_widget([](GtkWidget* w) { gtk_widget_show(w); });
  }
  MaybeError hide() override {
    return on_widget([](GtkWidget* w) { gtk_widget_hide(w); });
  }
  MaybeError set_focus() override {
    return on_widget([](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
  }

  void on_window_event(std::function<void(WindowEvent&)> handler) override {
    // Capturing by reference is sound because call() waits for the result. The list is changed on
    // the main thread, where emit() reads it, so it needs no lock.
    main_thread().call([&] {
      handlers_.push_back(std::move(handler));
      // call() refuses functions that return void, hence the dummy value.
      return true;
    });
  }

  // Delivers an event to every handler (main thread).
  void emit(WindowEvent& event) {
    auto handlers = handlers_;  // a handler may add another
    for (auto& h : handlers) h(event);
  }

  bool alive() const { return window_ != nullptr; }
  void destroyed() {
    window_ = nullptr;
    view_ = nullptr;
  }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  template <class F>
  MaybeError on_widget(F f) {
    // Two failures are kept apart: an empty outer optional means the work never ran because the
    // loop has ended, while the inner MaybeError reports a destroyed window. The null check runs
    // on the main thread, so the window cannot be destroyed between the check and f.
    auto done = main_thread().call([&]() -> MaybeError {
      if (!window_) return std::string("the window " + label_ + " was destroyed");
      f(window_);
      return std::nullopt;
    });
    if (!done) return std::string("the event loop has ended");
    return *done;
  }

  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

// What the signal handlers of one window need.
struct WindowContext {
  // Weak because the context is never freed: a strong pointer here would keep the app alive for
  // the rest of the process.
  std::weak_ptr<GtkApp> app;
  std::shared_ptr<ShellWindow> window;
  // Points into the app's State, so it may be used only while `app` is locked.
  const CommandHandler* handler;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  ctx->window->emit(event);
  // TRUE stops GTK's default action, which destroys the window. A handler that wants to hide the
  // window instead sets prevent_close; otherwise on_destroy follows.
  return event.prevent_close ? TRUE : FALSE;
}

// Serves both focus-in and focus-out; `in` tells them apart. FALSE lets GTK go on with its own
// focus handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::focused;
  event.focused = focus->in != 0;
  ctx->window->emit(event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  // The pointers are cleared before the event goes out, so a handler that looks the window up by
  // label no longer finds it.
  ctx->window->destroyed();
  WindowEvent event;
  event.kind = WindowEvent::Kind::destroyed;
  ctx->window->emit(event);
}

// The page's calls. Only the program's own pages hold the page object; a call
// from any other document in the view is refused.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  auto app = ctx->app.lock();
  WebKitWebView* view = ctx->window->view();
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  InvokeReply answer;
  if (!app || !is_own_page(uri)) {
    answer = InvokeReply::failure("invoke refused: the document is not one of the program's own pages");
  } else if (!jsc_value_is_string(value)) {
    answer = InvokeReply::failure("invalid invoke message: expected JSON text");
  } else {
    char* text = jsc_value_to_string(value);
    answer = dispatch_invoke(app, text ? text : "", *ctx->handler);
    g_free(text);
  }
  if (answer.ok) {
    std::string json = answer.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), json.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
  }
  return TRUE;
}

// The window shows the program's own pages and nothing else: a dropped file or
// link, a link, a script, a history step or a new window that would take a
// frame anywhere else is refused, so the status page is never replaced.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The context menu keeps its editing and copying items; the ones that would
// navigate, open, download or reload are taken out, then any separator that
// no longer separates anything.
bool navigates(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> drop;
  bool after_item = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || pending_separator) drop.push_back(item);
      else pending_separator = item;
    } else if (navigates(webkit_context_menu_item_get_stock_action(item))) {
      drop.push_back(item);
    } else {
      after_item = true;
      pending_separator = nullptr;
    }
  }
  if (pending_separator) drop.push_back(pending_separator);
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Serves the program's own pages under quillamore://localhost/.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* pages = static_cast<const std::vector<Page>*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  // The path excludes query and fragment, so "/index.html?x=1" still finds "/index.html". Host and
  // path are copied out before the GUri that owns them is released.
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (path.empty() || path == "/") path = "/index.html";
  auto page = std::find_if(pages->begin(), pages->end(), [&](const Page& p) { return p.path == path; });
  // A URI that failed to parse also ends here: its path became "/index.html" above, but its host
  // is empty.
  if (host != "localhost" || page == pages->end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads straight from the page's bytes without copying, so the page list must not
  // change while a response is being read.
  GInputStream* stream = g_memory_input_stream_new_from_data(page->bytes.data(), page->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, page->bytes.size());
  webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

struct GtkApp::State {
  AppConfig config;
  std::vector<Plugin> plugins;
  std::function<MaybeError(const AppHandle&)> setup;
  CommandHandler handler;
  std::vector<std::string> tray_libraries;

  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  GList* icons = nullptr;  // of GdkPixbuf, for every window
  std::vector<std::shared_ptr<ShellWindow>> windows;
  // One pair of callbacks for the whole app, empty until a tray icon is made; a later successful
  // make_tray_icon() replaces both.
  std::function<void(const AppHandle&, const MenuEvent&)> on_menu_event;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;

  bool started = false;
  bool exit_requested = false;
  int exit_code = 0;
  std::optional<std::string> setup_error;
};

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(std::function<MaybeError(const AppHandle&)> callback) {
  setup_ = std::move(callback);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::tray_libraries(std::vector<std::string> names) {
  tray_libraries_ = std::move(names);
  return *this;
}

Result<std::shared_ptr<GtkApp>> Builder::build(AppConfig config) {
  using R = Result<std::shared_ptr<GtkApp>>;
  // Names for the window system and the desktop, set once per process.
  if (!g_get_prgname()) g_set_prgname(config.package_name.c_str());
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(config.product_name.c_str()); });
  if (!gtk_init_check(nullptr, nullptr)) return R::failure("failed to initialize GTK: cannot open the display");
  main_thread().claim();

  auto state = std::make_unique<GtkApp::State>();
  state->config = std::move(config);
  state->plugins = std::move(plugins_);
  state->setup = std::move(setup_);
  state->handler = std::move(handler_);
  state->tray_libraries = std::move(tray_libraries_);
  state->loop = g_main_loop_new(nullptr, FALSE);
  state->icons = window_icons(state->config.icon);
  state->web_context = make_web_context();
  webkit_web_context_register_uri_scheme(state->web_context, PAGE_SCHEME, on_page_request, &state->config.pages,
                                         nullptr);
  return R::ok(std::make_shared<GtkApp>(std::move(state)));
}

GtkApp::GtkApp(std::unique_ptr<State> state) : state_(std::move(state)) {}
GtkApp::~GtkApp() {
  // The windows and the web context stay with GTK for the rest of the process.
  g_main_loop_unref(state_->loop);
}

void GtkApp::start() {
  if (state_->started) return;
  state_->started = true;
  std::string page_object = page_object_script(state_->plugins);
  const gchar* own_pages[] = {"quillamore://localhost/*", nullptr};

  for (const auto& wc : state_->config.windows) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(page_object.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->web_context,
                                              "user-content-manager", content, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    if (wc.min_width || wc.min_height) {
      GdkGeometry geometry{};
      geometry.min_width = wc.min_width.value_or(0);
      geometry.min_height = wc.min_height.value_or(0);
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), wc.focus);
    gtk_window_set_icon_list(GTK_WINDOW(window), state_->icons);
    // Nothing dropped onto the page reaches it.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    auto shell_window = std::make_shared<ShellWindow>(wc.label, window, view);
    // Lives as long as the window's signal handlers, that is, the process.
    auto* ctx = new WindowContext{weak_from_this(), shell_window, &state_->handler};
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), ctx);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), ctx);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), ctx);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), ctx);
    std::string signal = std::string("script-message-with-reply-received::") + MESSAGE_HANDLER;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), ctx);
    g_object_unref(content);  // the view holds it
    state_->windows.push_back(shell_window);

    std::string uri = std::string(PAGE_ORIGIN) + "/" + wc.page;
    webkit_web_view_load_uri(view, uri.c_str());
    if (wc.visible) gtk_widget_show(window);
  }

  // The setup callback runs once the event loop does.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<GtkApp>*>(data)->lock();
        if (self && self->state_->setup) {
          if (auto error = self->state_->setup(self)) {
            self->state_->setup_error = std::move(error);
            self->exit(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkApp>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<GtkApp>*>(data); });
}

Result<int> GtkApp::run() {
  start();
  if (!state_->exit_requested) g_main_loop_run(state_->loop);
  main_thread().mark_ended();
  if (state_->setup_error) return Result<int>::failure(*state_->setup_error);
  return Result<int>::ok(state_->exit_code);
}

bool GtkApp::exit_requested() const { return state_->exit_requested; }

const std::optional<std::string>& GtkApp::setup_error() const { return state_->setup_error; }

GtkWindow* GtkApp::native_window(const std::string& label) {
  auto w = std::dynamic_pointer_cast<ShellWindow>(get_window(label));
  return w ? GTK_WINDOW(w->widget()) : nullptr;
}

WebKitWebView* GtkApp::web_view(const std::string& label) {
  auto w = std::dynamic_pointer_cast<ShellWindow>(get_window(label));
  return w ? w->view() : nullptr;
}

// Null means no living window has the label, or the loop has ended. If two windows share a label,
// the one configured first wins.
std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  auto found = main_thread().call([&]() -> std::shared_ptr<Window> {
    for (const auto& w : state_->windows)
      if (w->alive() && w->label() == label) return w;
    return nullptr;
  });
  return found ? *found : nullptr;
}

Result<std::shared_ptr<Menu>> GtkApp::make_menu(const std::vector<MenuEntry>& entries) {
  // The menu items keep this callback, so it holds the app weakly; a click after the app is gone
  // does nothing.
  std::weak_ptr<GtkApp> weak = weak_from_this();
  return build_menu(entries, [weak](const std::string& id) {
    if (auto app = weak.lock()) app->dispatch_menu_event(id);
  });
}

Result<std::shared_ptr<TrayIcon>> GtkApp::make_tray_icon(TrayIconSpec spec) {
  using R = Result<std::shared_ptr<TrayIcon>>;
  auto made = main_thread().call([&]() -> R {
    auto tray = build_tray_icon(state_->tray_libraries, spec.icon, spec.menu);
    // The callbacks are taken over only when the tray was built, so a failed attempt leaves an
    // earlier tray's callbacks working.
    if (tray) {
      state_->on_menu_event = std::move(spec.on_menu_event);
      state_->on_icon_event = std::move(spec.on_icon_event);
    }
    return tray;
  });
  if (!made) return R::failure("the event loop has ended");
  return std::move(*made);
}

void GtkApp::dispatch_menu_event(const std::string& id) {
  if (state_->on_menu_event) state_->on_menu_event(shared_from_this(), MenuEvent{id});
}

MaybeError GtkApp::open_url(const std::string& url) {
  // The first plugin with an opener wins, in the order they were added. It runs on the caller's
  // thread, without a hop to the main thread.
  for (const auto& plugin : state_->plugins)
    if (plugin.open_url) return plugin.open_url(url);
  return std::string("no URL opener is registered");
}

void GtkApp::exit(int code) {
  // Holding the app strongly keeps it alive until a posted quit has run. If exit() is called again
  // before the loop stops, the later code replaces the earlier one.
  auto quit = [self = shared_from_this(), code] {
    self->state_->exit_requested = true;
    self->state_->exit_code = code;
    g_main_loop_quit(self->state_->loop);
  };
  if (main_thread().is_current()) {
    quit();
  } else {
    main_thread().post(quit);
  }
}

config::AppDataDir GtkApp::app_data_dir() { return config::resolve_app_data_dir(); }

RgbaImage GtkApp::default_window_icon() { return state_->config.icon; }

}  // namespace shell::gtk
