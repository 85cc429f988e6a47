// The GTK shell in this process, under the test run's X server: the hidden
// window and its page, the page object's calls, a window that keeps to the
// program's own pages (navigations, drops, the context menu), the page's
// origin as the bridge sees it, close-to-hide and what the page sees of it,
// menus built from other threads, the tray library's absence and the packaged
// icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config.hpp"
#include "gui_support/desktop.hpp"
#include "http/http.hpp"
#include "platform/runtime.hpp"
#include "proxy/routers.hpp"
#include "shell/app_config.hpp"
#include "shell/commands.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/tray_menu.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

using nlohmann::json;

namespace {

// Fixture that runs the shell on the test's own thread. A test calls build() first; after that the
// shell, the page and the callbacks make progress while something iterates GLib's default main
// context, which here is spin_until() or the app's own run(). State changed by a callback
// therefore has to be waited for, not read straight after the call that causes it.
class GuiShellTest : public ::testing::Test {
 protected:
  // Builds the program's configuration into a shell whose URL opener records
  // instead of starting a browser; the setup callback hooks close-to-hide.
  void build(std::function<shell::MaybeError(const shell::AppHandle&)> setup = nullptr,
             std::vector<std::string> tray_libraries = shell::gtk::default_tray_libraries()) {
    auto cfg = shell::build_app_config();
    ASSERT_TRUE(cfg) << cfg.error;
    // Passing nullptr also selects this default, which lets a test change the tray libraries
    // alone. A test with its own setup gets neither the close handler nor setup_ran, and has to
    // wait on something else.
    if (!setup) {
      setup = [this](const shell::AppHandle& app) -> shell::MaybeError {
        auto window = app->get_window("main");
        window->on_window_event([window](shell::WindowEvent& e) { handle_window_event(window, e); });
        setup_ran = true;
        return std::nullopt;
      };
    }
    shell::gtk::Builder builder;
    builder.plugin(shell::gtk::shell_commands_plugin())
        .plugin(shell::gtk::process_plugin())
        .plugin(shell::gtk::opener_plugin([this](const std::string& url) -> shell::MaybeError {
          // The URL is recorded before the result is returned, so an open that fails through
          // opener_error still adds an entry to opened.
          opened.push_back(url);
          return opener_error;
        }))
        .setup(std::move(setup))
        .invoke_handler(handle_command)
        .tray_libraries(std::move(tray_libraries));
    auto built = builder.build(std::move(*cfg.value));
    ASSERT_TRUE(built) << built.error;
    app = *built.value;
    // start() does not enter an event loop. Tests that depend on the setup callback spin until its
    // effect shows.
    app->start();
  }

  // Iterates the main context without blocking and sleeps 5 ms when nothing is pending. The
  // condition is tested before the deadline, so one that already holds succeeds whatever the
  // timeout. Running out of time returns false and reports nothing itself; the caller has to
  // assert on it.
  bool spin_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  WebKitWebView* view() { return app->web_view("main"); }

  bool wait_loaded() {
    // A view that has not begun its first load is not "loading" either, so the URI, null until
    // then, is checked as well.
    return spin_until([this] { return !webkit_web_view_is_loading(view()) && webkit_web_view_get_uri(view()); });
  }

  // Runs the body of an async function in the page; its value as JSON text.
  std::string js(const std::string& body) {
    // The completion callback fills this in through a raw pointer. It runs inside the spin below,
    // on this same thread, so done needs no lock or atomic.
    struct Out {
      bool done = false;
      std::string value;
    } out;
    // The body becomes an async function, so it may use await, and a returned promise is settled
    // before the callback runs. A value comes back by an explicit return.
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) {
            char* text = jsc_value_to_json(v, 0);
            // The result is JSON, so a string keeps its quotes: a title of Quillamore Helper is
            // compared as "\"Quillamore Helper\"". A value with no JSON form, such as undefined,
            // gives a null pointer here and becomes the plain word undefined.
            o->value = text ? text : "undefined";
            g_free(text);
            g_object_unref(v);
          } else {
            // A script that throws is turned into text rather than a test failure, so the caller's
            // comparison fails and shows the message.
            o->value = std::string("script failed: ") + error->message;
            g_error_free(error);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; }));
    return out.value;
  }

  // invoke(cmd, args) from the page: {"ok": value} or {"error": message}.
  json invoke(const std::string& call) {
    // The catch is in the page, so a rejected call arrives as ordinary data and its message can be
    // compared. A command that returns nothing shows up as {"ok": null}.
    auto text = js("try { return { ok: await window.__QUILLAMORE__." + call +
                   " }; } catch (e) { return { error: String(e && e.message) }; }");
    // Parsing without exceptions turns text that is not JSON, such as "script failed: ...", into a
    // discarded value, which equals none of the expected objects.
    return json::parse(text, nullptr, false);
  }

  std::shared_ptr<shell::gtk::GtkApp> app;
  std::vector<std::string> opened;
  // Empty means that the opener succeeds. Setting a message makes later opens fail with it until
  // it is changed.
  shell::MaybeError opener_error;
  bool setup_ran = false;
};

}  // namespace

TEST_F(GuiShellTest, WindowStartsHiddenAndLoadsThePageFromTheProgramsScheme) {
  build();
  GtkWindow* window = app->native_window("main");
  ASSERT_NE(window, nullptr);
  // The setup callback could have shown the window, so the check for a hidden one waits until it
  // has run.
  ASSERT_TRUE(spin_until([this] { return setup_ran; }));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_STREQ(gtk_window_get_title(window), "Quillamore Helper");
  int width = 0, height = 0;
  // The window has not been shown, so the requested default size is read rather than an actual
  // one.
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(std::pair(width, height), std::pair(720, 560));
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_decorated(window));

  ASSERT_TRUE(wait_loaded());
  // The switch that the web context is made with is not left for the programs the helper opens.
  EXPECT_EQ(g_getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), nullptr);
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "quillamore://localhost/index.html");
  EXPECT_EQ(js("return document.title;"), "\"Quillamore Helper\"");
  // The page's inline script ran and found the page object.
  EXPECT_EQ(js("return typeof window.__QUILLAMORE__.core.invoke;"), "\"function\"");
  // Comparing the sorted keys pins the exact set: a group added to or dropped from the page object
  // fails here.
  EXPECT_EQ(js("return Object.keys(window.__QUILLAMORE__).sort().join();"), "\"core,opener,process,shell\"");
}

TEST_F(GuiShellTest, PageInvokeReachesOpenExternalAndEveryOtherCommandIsRefused) {
  build();
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(invoke("core.invoke('open_external', { url: 'https://quillamore.app/help' })"), json({{"ok", nullptr}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://quillamore.app/help"});

  // The calls fail at different stages: a URL whose host merely begins with the right name,
  // arguments of the wrong shape, an unknown command, and plugin commands that have no permission.
  // The last three go through the page object's own wrappers, which must send the plugin command
  // names seen in the messages.
  struct Case {
    std::string call;
    std::string error;
  } cases[] = {
      {"core.invoke('open_external', { url: 'https://quillamore.app.evil.example/' })",
       "refused to open https://quillamore.app.evil.example/"},
      {"core.invoke('open_external', {})", "invalid args for command open_external: missing required key url"},
      {"core.invoke('open_external', { url: 7 })",
       "invalid args for command open_external: url: invalid type: integer `7`, expected a string"},
      {"core.invoke('open_external', null)",
       "invalid args for command open_external: invalid type: null, expected a map"},
      {"core.invoke('no_such_command')", "command no_such_command not found"},
      {"core.invoke('plugin:window|close')", "plugin:window|close not allowed: no permission is granted"},
      {"opener.openUrl('https://quillamore.app')", "plugin:opener|open_url not allowed: no permission is granted"},
      {"shell.open('/bin/sh')", "plugin:shell|open not allowed: no permission is granted"},
      {"process.exit(0)", "plugin:process|exit not allowed: no permission is granted"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.call), json({{"error", c.error}})) << c.call;
  // Still the one entry from the accepted call, so no refused call got as far as the opener.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_FALSE(app->exit_requested());

  // An opener failure comes back as the call's error.
  opener_error = "no handler for x-scheme-handler/https";
  // The URL passes the check this time and the opener itself fails, which brings opened to two
  // entries.
  EXPECT_EQ(invoke("core.invoke('open_external', { url: 'https://quillamore.app' })"),
            json({{"error", "no handler for x-scheme-handler/https"}}));

  // A link that would open a new window opens nothing.
  js("const a = document.createElement('a'); a.href = 'https://quillamore.app/x'; a.target = '_blank';"
     "document.body.appendChild(a); a.click(); await new Promise((r) => setTimeout(r, 50)); return 0;");
  // The two are the help page and the failed open above; the clicked link added none.
  EXPECT_EQ(opened.size(), 2u);
}

// A server on loopback that counts the requests it gets: a page elsewhere.
struct ForeignSite {
  // The handler captures this and counts on a runtime thread, so the object has to stay at one
  // address while the server exists.
  ForeignSite() {
    runtime::start(2);
    auto router = std::make_shared<http::Router>();
    router->route("/elsewhere", "GET", [this](http::Request&) -> boost::asio::awaitable<http::Response> {
      ++requests;
      co_return http::Response::html(200, "<html><body>elsewhere</body></html>");
    });
    server = std::make_unique<testing_support::TestServer>(router);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/elsewhere"; }
  // Atomic because runtime threads increment it while the test thread reads it.
  std::atomic<int> requests{0};
  // Declared after the counter, so it is destroyed first and the counter outlives the server.
  std::unique_ptr<testing_support::TestServer> server;
};

// Response decisions arrive through the same signal but are another type, and give an empty
// string. Requests for a new window are navigation decisions too, so window.open() is seen with
// its URI.
std::string navigation_uri(WebKitPolicyDecision* decision) {
  if (!WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) return {};
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// What the window's view is asked and what it does: every URI a navigation
// policy is asked for (seen before any handler), every one the shell's own
// handler left undecided (a handler connected after it sees only those), and
// every load that starts or finishes.
struct Navigations {
  // Create it after build(): handlers run in the order they were connected, and on_undecided has
  // to come after the shell's own. Create it after the first load too if the lists should hold
  // later navigations alone.
  explicit Navigations(WebKitWebView* view) : view_(view) {
    signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    // A hook belongs to the signal, not to one view, and runs ahead of connected handlers. That is
    // how a request is recorded even when the shell's handler then ends the emission.
    hook_ = g_signal_add_emission_hook(signal_, 0, on_asked, this, nullptr);
    handlers_[0] = g_signal_connect(view, "decide-policy", G_CALLBACK(on_undecided), this);
    handlers_[1] = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), this);
  }
  // The hook and both handlers hold a raw pointer to this object, and the hook is not tied to the
  // view's lifetime, so all three are removed here.
  ~Navigations() {
    g_signal_remove_emission_hook(signal_, hook_);
    for (gulong h : handlers_) g_signal_handler_disconnect(view_, h);
  }
  static bool has(const std::vector<std::string>& list, const std::string& uri) {
    return std::find(list.begin(), list.end(), uri) != list.end();
  }

  static gboolean on_asked(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    // params[0] is the view that emitted the signal; the decision is the argument after it.
    static_cast<Navigations*>(data)->asked.push_back(
        navigation_uri(static_cast<WebKitPolicyDecision*>(g_value_get_object(&params[1]))));
    // Returning TRUE keeps the hook installed; FALSE would remove it after the first request.
    return TRUE;
  }
  static gboolean on_undecided(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType,
                               gpointer data) {
    static_cast<Navigations*>(data)->let_through.push_back(navigation_uri(decision));
    // FALSE leaves the decision to WebKit's default, so watching does not change the outcome.
    return FALSE;
  }
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Navigations*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED) self->started.push_back(uri ? uri : "");
    if (event == WEBKIT_LOAD_FINISHED) self->finished.push_back(uri ? uri : "");
  }

  std::vector<std::string> asked, let_through, started, finished;

 private:
  WebKitWebView* view_;
  guint signal_ = 0;
  gulong hook_ = 0, handlers_[2] = {0, 0};
};

// The window never leaves the program's own pages: whatever would take the
// view elsewhere (a script, a link, the program's own load calls, a frame, a
// new window, a local file such as a dropped one) is refused, and nothing of
// it is loaded; the program's own page still loads.
TEST_F(GuiShellTest, TheWindowNeverLeavesTheProgramsOwnPages) {
  ForeignSite site;
  const std::string foreign = site.url();
  auto file = testing_support::make_temp_dir() + "/dropped.txt";
  std::ofstream(file) << "a dropped file\n";
  build();
  ASSERT_TRUE(wait_loaded());
  Navigations nav(view());

  struct Case {
    std::string name;
    std::string uri;  // the one the view is asked to go to
    std::function<void()> attempt;
  };
  // Each attempt reaches the view by a different route. The scripted ones end in return 0 so that
  // js() gets a plain value back, whatever becomes of the navigation they began.
  const Case cases[] = {
      {"the page's script", foreign, [&] { js("location.href = '" + foreign + "'; return 0;"); }},
      {"a link", foreign,
       [&] {
         js("const a = document.createElement('a'); a.href = '" + foreign +
            "'; document.body.appendChild(a); a.click(); return 0;");
       }},
      {"a load of the program", foreign, [&] { webkit_web_view_load_uri(view(), foreign.c_str()); }},
      {"a document with another base", foreign,
       [&] { webkit_web_view_load_html(view(), "<html><body>elsewhere</body></html>", foreign.c_str()); }},
      {"a frame", foreign,
       [&] {
         js("const f = document.createElement('iframe'); f.src = '" + foreign +
            "'; document.body.appendChild(f); return 0;");
       }},
      {"a new window", foreign, [&] { js("window.open('" + foreign + "'); return 0;"); }},
      {"a local file", "file://" + file, [&] { webkit_web_view_load_uri(view(), ("file://" + file).c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.attempt();
    ASSERT_TRUE(spin_until([&] { return Navigations::has(nav.asked, c.uri); }, 10000)) << "the view was not asked";
    // The lists are not cleared between cases, so a foreign URI let through once also fails the
    // cases after it that use the same one.
    EXPECT_FALSE(Navigations::has(nav.let_through, c.uri));
    // Asking the page for its address also proves that its script still runs, not just that the
    // view reports the old URI.
    EXPECT_EQ(js("return location.href;"), "\"quillamore://localhost/index.html\"");
  }
  // The query gives a URI not used before in this test, so finding it in finished can mean nothing
  // but this load.
  const std::string own = "quillamore://localhost/index.html?again";
  webkit_web_view_load_uri(view(), own.c_str());
  ASSERT_TRUE(spin_until([&] { return Navigations::has(nav.finished, own); }));
  // The shell permits its own pages by leaving them undecided, so a permitted load appears in
  // let_through.
  EXPECT_TRUE(Navigations::has(nav.let_through, own));
  for (const auto& uri : nav.started) EXPECT_TRUE(uri.starts_with("quillamore://localhost/")) << uri;
  EXPECT_EQ(js("return typeof window.__QUILLAMORE__.core.invoke;"), "\"function\"");
  EXPECT_EQ(site.requests, 0);
  EXPECT_TRUE(opened.empty());
}

// Nothing dropped onto the shown window reaches the page: the window declines
// a dropped link (a file manager's or a browser's drop of a URI list), asks
// for none of its data, and the page stays.
TEST_F(GuiShellTest, TheWindowDeclinesDropsAndKeepsItsPage) {
  ForeignSite site;
  build();
  GtkWidget* window = GTK_WIDGET(app->native_window("main"));
  ASSERT_TRUE(spin_until([this] { return setup_ran; }));
  ASSERT_TRUE(wait_loaded());
  // No bridge answers in this test, and the page says so.
  EXPECT_TRUE(spin_until([&] {
    return js("return document.getElementById('bridge-state').textContent;") == "\"local bridge not reachable\"";
  }));
  // The drop is sent to a real X window, so the window has to be shown and mapped first.
  ASSERT_EQ(app->get_window("main")->show(), std::nullopt);
  ASSERT_TRUE(spin_until([window] { return gtk_widget_get_mapped(window); }));
  // The flag lives in the page's script state. A reload would lose it even though the URI stayed
  // the same.
  js("window.__kept = true; return 0;");
  Navigations nav(view());

  gui_testing::DropSource drop;
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(view()), &area);
  // Aims at the middle of the view in window coordinates: an allocation of 720 x 560 at 0,0 gives
  // 360,280. The URI list format ends each line with CR LF, hence the suffix.
  drop.begin(gdk_x11_window_get_xid(gtk_widget_get_window(window)), area.x + area.width / 2,
             area.y + area.height / 2, "text/uri-list", site.url() + "\r\n");
  ASSERT_TRUE(spin_until([&] { return drop.pump(); }, 10000)) << "the window did not finish the drop";
  // An answer is required as well as a refusal, since a window that ignored the drag would not
  // have accepted it either.
  EXPECT_TRUE(drop.answered());
  EXPECT_FALSE(drop.accepted());
  EXPECT_EQ(drop.data_requests(), 0);
  EXPECT_FALSE(Navigations::has(nav.asked, site.url()));
  EXPECT_TRUE(nav.started.empty());
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "quillamore://localhost/index.html");
  EXPECT_EQ(js("return window.__kept === true;"), "true");
  EXPECT_EQ(site.requests, 0);
  // The window after the drop, for a person to look at.
  std::filesystem::create_directories(QH_SCREENSHOT_DIR);
  std::ostringstream id;
  id << "0x" << std::hex << gdk_x11_window_get_xid(gtk_widget_get_window(window));
  const std::string shot = std::string(QH_SCREENSHOT_DIR) + "/status-window-after-drop.png";
  // Retried until it matches, because a capture may be taken before the page is painted. The
  // sampled point lies 20 pixels in from the right and bottom edges of a 720 x 560 window and is
  // expected to show the page's background.
  EXPECT_TRUE(spin_until(
      [&] { return gui_testing::screenshot(id.str(), shot) && gui_testing::pixel_at(shot, 700, 540) == "16171B"; }))
      << "see " << shot;
}

// The context menu offers no way to another page, back, forward or a reload;
// its editing and copying items stay, without stray separators.
TEST_F(GuiShellTest, TheContextMenuOffersNoNavigation) {
  build();
  ASSERT_TRUE(wait_loaded());
  // Builds a menu, sends it through the view's context-menu signal as WebKit would, and returns
  // what the shell's handler left in it. NO_ACTION stands for a separator on the way in and out.
  // The event and hit test are null, so the handler has to work from the menu alone.
  auto items_after = [this](std::vector<WebKitContextMenuAction> actions, gboolean* handled) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto a : actions)
      webkit_context_menu_append(menu, a == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                           ? webkit_context_menu_item_new_separator()
                                           : webkit_context_menu_item_new_from_stock_action(a));
    g_signal_emit_by_name(view(), "context-menu", menu, nullptr, nullptr, handled);
    std::vector<WebKitContextMenuAction> left;
    // The list belongs to the menu, so it is not freed here, and the menu is released after the
    // items are read.
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
      left.push_back(webkit_context_menu_item_is_separator(item) ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                                                 : webkit_context_menu_item_get_stock_action(item));
    }
    g_object_unref(menu);
    return left;
  };
  constexpr auto SEP = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  gboolean handled = FALSE;
  // Removing the unwanted items alone would leave SEP, COPY_LINK, SEP, SEP, COPY, SELECT_ALL, SEP.
  // The expected result also drops the leading and trailing separators and merges the doubled one.
  EXPECT_EQ(items_after({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                         WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, SEP,
                         WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                         WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
                         WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, SEP,
                         WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, SEP, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                         WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, SEP, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
                        &handled),
            (std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, SEP,
                                                  WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                  WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  // FALSE lets WebKit go on to show the menu; TRUE, as in the next case, suppresses it.
  EXPECT_FALSE(handled);
  // Nothing left: no menu is shown at all.
  EXPECT_TRUE(items_after({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, SEP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD}, &handled)
                  .empty());
  EXPECT_TRUE(handled);
}

TEST_F(GuiShellTest, ThePageOriginIsOnTheBridgeAllowlist) {
  auto folder = testing_support::make_temp_dir();
  // The token that /pair returns comes from this configuration, so it is set up in a fresh folder
  // before the bridge serves anything.
  config::init(folder);
  runtime::start(2);
  testing_support::TestServer bridge(proxy::bridge_router());
  build();
  ASSERT_TRUE(wait_loaded());
  // The page's scheme and host differ from the bridge's, so the script can read the reply only if
  // the bridge allows that origin. Otherwise fetch rejects, the reply becomes "script failed:
  // ...", and the comparison fails with that text printed.
  auto reply = js("const r = await fetch('http://127.0.0.1:" + std::to_string(bridge.port()) +
                  "/pair'); return { status: r.status, body: await r.json() };");
  EXPECT_EQ(json::parse(reply, nullptr, false), json({{"status", 200}, {"body", {{"token", config::token()}}}}))
      << reply;
}

// The page sees the window's state too: the status page polls only while it
// can be seen.
TEST_F(GuiShellTest, ClosingTheShownWindowHidesItAndThePageSeesEachChange) {
  build();
  GtkWidget* window = GTK_WIDGET(app->native_window("main"));
  ASSERT_TRUE(spin_until([this] { return setup_ran; }));
  ASSERT_TRUE(wait_loaded());
  auto visibility = [this] { return js("return [document.visibilityState, document.hidden].join();"); };
  EXPECT_EQ(visibility(), "\"hidden,true\"");
  // Installed before the first show, so the list checked at the end holds each transition, in
  // order and without repeats.
  js("window.__seen = []; document.addEventListener('visibilitychange', () => __seen.push(document.visibilityState));");
  auto w = app->get_window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->show(), std::nullopt);
  EXPECT_EQ(w->set_focus(), std::nullopt);
  ASSERT_TRUE(spin_until([window] { return gtk_widget_get_mapped(window); }));
  EXPECT_TRUE(spin_until([&] { return visibility() == "\"visible,false\""; }, 5000)) << visibility();
  // Asks to close as the title bar's button does, so the event passes through the handler hooked
  // in setup; destroying the widget would bypass it.
  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(spin_until([window] { return !gtk_widget_get_visible(window); }));
  // The page learns of the change some time after GTK hides the widget, so its state is polled
  // separately.
  EXPECT_TRUE(spin_until([&] { return visibility() == "\"hidden,true\""; }, 5000)) << visibility();
  EXPECT_EQ(js("return __seen.join();"), "\"visible,hidden\"");
  EXPECT_TRUE(app->get_window("main"));  // hidden, not destroyed
  EXPECT_EQ(app->native_window("main"), GTK_WINDOW(window));
}

TEST_F(GuiShellTest, MenusBuiltAndSetFromAWorkerThreadRunOnTheMainThread) {
  std::vector<std::string> clicks;
  std::shared_ptr<shell::TrayIcon> tray;
  build([&](const shell::AppHandle& a) -> shell::MaybeError {
    auto menu = a->make_menu({shell::MenuEntry::item("first", "First", true)});
    if (!menu) return menu.error;
    shell::TrayIconSpec spec;
    spec.icon = a->default_window_icon();
    spec.menu = *menu.value;
    // The handler is given once, with the tray icon, yet it must also receive clicks from the menu
    // that replaces this one later.
    spec.on_menu_event = [&](const shell::AppHandle&, const shell::MenuEvent& e) { clicks.push_back(e.id); };
    auto made = a->make_tray_icon(std::move(spec));
    if (!made) return made.error;
    tray = *made.value;
    return std::nullopt;
  });
  // Waiting for an error as well ends the spin at once when setup fails, for instance because no
  // tray library loads, and the next assertion prints the reason.
  ASSERT_TRUE(spin_until([&] { return tray || app->setup_error(); })) << "setup did not run";
  ASSERT_TRUE(tray) << *app->setup_error();

  auto entries = tray_menu_entries(true, {});
  auto worker = std::async(std::launch::async, [&]() -> std::shared_ptr<shell::Menu> {
    auto menu = app->make_menu(entries);
    // set_menu() returns an optional error, so a true value here means failure.
    if (!menu || tray->set_menu(*menu.value)) return nullptr;
    return *menu.value;
  });
  // The worker's calls are carried out on this thread's main loop, so the loop has to keep
  // turning. Going straight to get() would block it while the worker waits for it.
  ASSERT_TRUE(spin_until([&] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto menu = std::dynamic_pointer_cast<shell::gtk::ShellMenu>(worker.get());
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->entries(), entries);

  GList* children = gtk_container_get_children(GTK_CONTAINER(menu->widget()));
  std::vector<std::string> labels;
  for (GList* c = children; c; c = c->next) {
    auto* item = GTK_MENU_ITEM(c->data);
    labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(item));
    // The LAN line just reports a state, so it must be greyed out.
    if (labels.back() == "LAN mode: ON") EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(item)));
    // Activation calls the handler before it returns, so clicks can be checked below without
    // spinning.
    if (labels.back() == "Quit") gtk_menu_item_activate(item);
  }
  // Frees the list cells alone; the items still belong to the menu.
  g_list_free(children);
  // The update label spells out the program's version, so this expectation changes along with it.
  EXPECT_EQ(labels, (std::vector<std::string>{"Open status", "Open Quillamore in browser", "-", "LAN mode: ON",
                                              "Check for updates (v0.2.20 current)", "-", "Quit"}));
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});
}

TEST_F(GuiShellTest, WithoutATrayLibraryTheSetupFailsNamingTheLibrariesTried) {
  // The default setup makes no tray icon, so the app builds normally and the failure appears at
  // the direct call below. Making a menu does not need the library.
  build(nullptr, {"libquillamore-absent-a.so.1", "libquillamore-absent-b.so"});
  auto menu = app->make_menu({shell::MenuEntry::item("quit", "Quit", true)});
  ASSERT_TRUE(menu);
  shell::TrayIconSpec spec;
  spec.icon = app->default_window_icon();
  spec.menu = *menu.value;
  auto tray = app->make_tray_icon(std::move(spec));
  ASSERT_FALSE(tray);
  EXPECT_TRUE(tray.error.starts_with(
      "no tray library could be loaded (tried libquillamore-absent-a.so.1, libquillamore-absent-b.so)"))
      << tray.error;
}

TEST_F(GuiShellTest, ASetupErrorEndsTheEventLoopWithThatError) {
  build([](const shell::AppHandle&) -> shell::MaybeError { return std::string("the tray could not be made"); });
  // run() would normally stay in the event loop; a failed setup makes it return, with the setup's
  // message as its error.
  auto result = app->run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error, "the tray could not be made");
}

TEST(PackagedIcon, ThePngIsTheBuiltInImage) {
  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(QH_SOURCE_DIR "/icons/icon.png", &error);
  ASSERT_NE(png, nullptr) << error->message;
  auto cfg = shell::build_app_config();
  ASSERT_TRUE(cfg);
  const auto& icon = cfg.value->icon;
  ASSERT_EQ(gdk_pixbuf_get_width(png), 512);
  ASSERT_EQ(gdk_pixbuf_get_height(png), 512);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  // Rows of 512 x 4 = 2048 bytes mean no padding between them, so one memcmp can cover the whole
  // image, 512 x 2048 = 1,048,576 bytes.
  ASSERT_EQ(gdk_pixbuf_get_rowstride(png), 512 * 4);
  EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(png), icon.pixels, icon.size()), 0);
  g_object_unref(png);
  // These two are not decoded. Each has to exist, since file_size() throws otherwise, and be
  // larger than 1000 bytes.
  for (const char* name : {"icon.ico", "icon.icns"})
    EXPECT_GT(std::filesystem::file_size(std::string(QH_SOURCE_DIR "/icons/") + name), 1000u) << name;
}
