// The GTK shell in this process, under the test run's X server: the hidden
// window and its page, the page object's calls, the page's origin as the
// bridge sees it, close-to-hide and what the page sees of it, menus built
// from other threads, the tray library's absence and the packaged icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "config.hpp"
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

class GuiShellTest : public ::testing::Test {
 protected:
  // Builds the program's configuration into a shell whose URL opener records
  // instead of starting a browser; the setup callback hooks close-to-hide.
  void build(std::function<shell::MaybeError(const shell::AppHandle&)> setup = nullptr,
             std::vector<std::string> tray_libraries = shell::gtk::default_tray_libraries()) {
    auto cfg = shell::build_app_config();
    ASSERT_TRUE(cfg) << cfg.error;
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
          opened.push_back(url);
          return opener_error;
        }))
        .setup(std::move(setup))
        .invoke_handler(handle_command)
        .tray_libraries(std::move(tray_libraries));
    auto built = builder.build(std::move(*cfg.value));
    ASSERT_TRUE(built) << built.error;
    app = *built.value;
    app->start();
  }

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
    return spin_until([this] { return !webkit_web_view_is_loading(view()) && webkit_web_view_get_uri(view()); });
  }

  // Runs the body of an async function in the page; its value as JSON text.
  std::string js(const std::string& body) {
    struct Out {
      bool done = false;
      std::string value;
    } out;
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) {
            char* text = jsc_value_to_json(v, 0);
            o->value = text ? text : "undefined";
            g_free(text);
            g_object_unref(v);
          } else {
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
    auto text = js("try { return { ok: await window.__QUILLAMORE__." + call +
                   " }; } catch (e) { return { error: String(e && e.message) }; }");
    return json::parse(text, nullptr, false);
  }

  std::shared_ptr<shell::gtk::GtkApp> app;
  std::vector<std::string> opened;
  shell::MaybeError opener_error;
  bool setup_ran = false;
};

}  // namespace

TEST_F(GuiShellTest, WindowStartsHiddenAndLoadsThePageFromTheProgramsScheme) {
  build();
  GtkWindow* window = app->native_window("main");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(spin_until([this] { return setup_ran; }));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_STREQ(gtk_window_get_title(window), "Quillamore Helper");
  int width = 0, height = 0;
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
  EXPECT_EQ(js("return Object.keys(window.__QUILLAMORE__).sort().join();"), "\"core,opener,process,shell\"");
}

TEST_F(GuiShellTest, PageInvokeReachesOpenExternalAndEveryOtherCommandIsRefused) {
  build();
  ASSERT_TRUE(wait_loaded());
  EXPECT_EQ(invoke("core.invoke('open_external', { url: 'https://quillamore.app/help' })"), json({{"ok", nullptr}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://quillamore.app/help"});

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
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_FALSE(app->exit_requested());

  // An opener failure comes back as the call's error.
  opener_error = "no handler for x-scheme-handler/https";
  EXPECT_EQ(invoke("core.invoke('open_external', { url: 'https://quillamore.app' })"),
            json({{"error", "no handler for x-scheme-handler/https"}}));

  // A link that would open a new window opens nothing.
  js("const a = document.createElement('a'); a.href = 'https://quillamore.app/x'; a.target = '_blank';"
     "document.body.appendChild(a); a.click(); await new Promise((r) => setTimeout(r, 50)); return 0;");
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(GuiShellTest, OnlyTheProgramsOwnPagesGetThePageObjectOrAnAnswer) {
  build();
  ASSERT_TRUE(wait_loaded());
  webkit_web_view_load_html(view(), "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
  ASSERT_TRUE(spin_until([this] {
    return !webkit_web_view_is_loading(view()) && std::string(webkit_web_view_get_uri(view())) == "http://127.0.0.1:9/";
  }));
  EXPECT_EQ(js("return typeof window.__QUILLAMORE__;"), "\"undefined\"");
  auto reply = js(
      "try { return await window.webkit.messageHandlers.quillamore.postMessage("
      "JSON.stringify({ cmd: 'open_external', args: { url: 'https://quillamore.app' } })); }"
      "catch (e) { return String(e.message); }");
  EXPECT_EQ(reply, "\"invoke refused: the document is not one of the program's own pages\"");
  EXPECT_TRUE(opened.empty());
}

TEST_F(GuiShellTest, ThePageOriginIsOnTheBridgeAllowlist) {
  auto folder = testing_support::make_temp_dir();
  config::init(folder);
  runtime::start(2);
  testing_support::TestServer bridge(proxy::bridge_router());
  build();
  ASSERT_TRUE(wait_loaded());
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
  js("window.__seen = []; document.addEventListener('visibilitychange', () => __seen.push(document.visibilityState));");
  auto w = app->get_window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->show(), std::nullopt);
  EXPECT_EQ(w->set_focus(), std::nullopt);
  ASSERT_TRUE(spin_until([window] { return gtk_widget_get_mapped(window); }));
  EXPECT_TRUE(spin_until([&] { return visibility() == "\"visible,false\""; }, 5000)) << visibility();
  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(spin_until([window] { return !gtk_widget_get_visible(window); }));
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
    spec.on_menu_event = [&](const shell::AppHandle&, const shell::MenuEvent& e) { clicks.push_back(e.id); };
    auto made = a->make_tray_icon(std::move(spec));
    if (!made) return made.error;
    tray = *made.value;
    return std::nullopt;
  });
  ASSERT_TRUE(spin_until([&] { return tray || app->setup_error(); })) << "setup did not run";
  ASSERT_TRUE(tray) << *app->setup_error();

  auto entries = tray_menu_entries(true, {});
  auto worker = std::async(std::launch::async, [&]() -> std::shared_ptr<shell::Menu> {
    auto menu = app->make_menu(entries);
    if (!menu || tray->set_menu(*menu.value)) return nullptr;
    return *menu.value;
  });
  ASSERT_TRUE(spin_until([&] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto menu = std::dynamic_pointer_cast<shell::gtk::ShellMenu>(worker.get());
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->entries(), entries);

  GList* children = gtk_container_get_children(GTK_CONTAINER(menu->widget()));
  std::vector<std::string> labels;
  for (GList* c = children; c; c = c->next) {
    auto* item = GTK_MENU_ITEM(c->data);
    labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(item));
    if (labels.back() == "LAN mode: ON") EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(item)));
    if (labels.back() == "Quit") gtk_menu_item_activate(item);
  }
  g_list_free(children);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open status", "Open Quillamore in browser", "-", "LAN mode: ON",
                                              "Check for updates (v0.2.20 current)", "-", "Quit"}));
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});
}

TEST_F(GuiShellTest, WithoutATrayLibraryTheSetupFailsNamingTheLibrariesTried) {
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
  ASSERT_EQ(gdk_pixbuf_get_rowstride(png), 512 * 4);
  EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(png), icon.pixels, icon.size()), 0);
  g_object_unref(png);
  for (const char* name : {"icon.ico", "icon.icns"})
    EXPECT_GT(std::filesystem::file_size(std::string(QH_SOURCE_DIR "/icons/") + name), 1000u) << name;
}
