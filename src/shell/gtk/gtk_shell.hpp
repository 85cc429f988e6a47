#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one hidden status window with the
// program's own page served under the "quillamore" URI scheme, a page object
// whose invoke() reaches the program's command handler, and a tray icon
// through libayatana-appindicator3 (loaded at run time).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/invoke.hpp"
#include "shell/shell.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

// The URI scheme and host of the program's own pages; the page's origin is
// "quillamore://localhost".
inline constexpr const char* PAGE_SCHEME = "quillamore";
inline constexpr const char* PAGE_ORIGIN = "quillamore://localhost";

// The tray libraries, tried in this order.
const std::vector<std::string>& default_tray_libraries();

// A shell plugin: a member it adds to the page object and, for the URL opener,
// the function the shell opens URLs with.
struct Plugin {
  std::string name;
  // Runs inside the page object's set-up, where `api` is the object being built
  // and `invoke(cmd, args)` its call function.
  std::string page_script;
  std::function<MaybeError(const std::string& url)> open_url;
};

// Runs and opens programs (the page holds no permission for it).
Plugin shell_commands_plugin();
// Exits or restarts the process (the page holds no permission for it).
Plugin process_plugin();
// Opens URLs in the user's default browser; `launch` replaces the desktop's
// URL handler (tests).
Plugin opener_plugin(std::function<MaybeError(const std::string& url)> launch = {});

class GtkApp;

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& setup(std::function<MaybeError(const AppHandle&)> callback);
  Builder& invoke_handler(CommandHandler handler);
  Builder& tray_libraries(std::vector<std::string> names);
  // Initialises GTK on this thread, which becomes the shell's main thread;
  // fails when no display can be opened.
  Result<std::shared_ptr<GtkApp>> build(AppConfig config);

 private:
  std::vector<Plugin> plugins_;
  std::function<MaybeError(const AppHandle&)> setup_;
  CommandHandler handler_;
  std::vector<std::string> tray_libraries_ = default_tray_libraries();
};

class GtkApp : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  struct State;
  explicit GtkApp(std::unique_ptr<State> state);
  ~GtkApp() override;

  // Creates the configured windows (each loads its page at once) and queues the
  // setup callback for when the event loop runs. run() calls it too.
  void start();
  // Runs the event loop until exit(): the exit code, or the setup callback's error.
  Result<int> run();
  // Whether exit() was asked for, and the setup callback's error if it failed.
  bool exit_requested() const;
  const std::optional<std::string>& setup_error() const;

  GtkWindow* native_window(const std::string& label);
  WebKitWebView* web_view(const std::string& label);

  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<Menu>> make_menu(const std::vector<MenuEntry>& entries) override;
  Result<std::shared_ptr<TrayIcon>> make_tray_icon(TrayIconSpec spec) override;
  MaybeError open_url(const std::string& url) override;
  void exit(int code) override;
  config::AppDataDir app_data_dir() override;
  RgbaImage default_window_icon() override;

  // Called by the menus and the tray (main thread).
  void dispatch_menu_event(const std::string& id);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace shell::gtk
