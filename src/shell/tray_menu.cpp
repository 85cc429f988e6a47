#include "shell/tray_menu.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "config.hpp"
#include "debug_text.hpp"
#include "logger.hpp"
#include "platform/runtime.hpp"
#include "shell/commands.hpp"
#include "version.hpp"

namespace {

// A value set once and never cleared (but by the tests' reset).
template <class T>
class OnceCell {
 public:
  void set(T value) {
    // The lock orders writers only. The release store after emplace pairs with the acquire load in
    // get(), so a reader that sees filled_ true also sees the finished value without locking.
    std::lock_guard lock(mutex_);
    if (filled_.load(std::memory_order_relaxed)) return;
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
  }
  T* get() { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  // Destroys the value, so a pointer obtained earlier from get() dangles; no other thread may be
  // using the cell.
  void reset() {
    std::lock_guard lock(mutex_);
    filled_.store(false);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

// The tray icon behind the lock that makes menu replacements take turns.
struct TrayCell {
  explicit TrayCell(std::shared_ptr<shell::TrayIcon> i) : icon(std::move(i)) {}
  // A mutex cannot be moved, so the new cell starts with its own unlocked one. Moving is only
  // valid before the cell is shared, as in store_tray_cells.
  TrayCell(TrayCell&& other) noexcept : icon(std::move(other.icon)) {}
  std::mutex mutex;
  std::shared_ptr<shell::TrayIcon> icon;
};

// Both live until the process ends.
OnceCell<shell::AppHandle>& APP_HANDLE() {
  static auto* cell = new OnceCell<shell::AppHandle>();
  return *cell;
}

OnceCell<TrayCell>& TRAY() {
  static auto* cell = new OnceCell<TrayCell>();
  return *cell;
}

void show_main_window(const shell::AppHandle& app) {
  auto window = app->get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

// g++ 12 miscompiles `if (co_await ...)` here (the resumed coroutine crashes):
// the check's result is named first.
boost::asio::awaitable<void> menu_update_check() {
  auto check = updater::check_once();
  bool changed = co_await std::move(check);
  if (changed) rebuild_tray_menu();
}

}  // namespace

std::vector<shell::MenuEntry> tray_menu_entries(bool lan_mode, const updater::UpdateStatus& status) {
  using shell::MenuEntry;
  // The same slot changes its id with its text: a latest_version of "1.4.0" gives "Update to
  // v1.4.0" with id "update_install", and no version gives "update_check".
  MenuEntry update =
      status.latest_version
          ? MenuEntry::item("update_install", "Update to v" + *status.latest_version, true)
          : MenuEntry::item("update_check", std::string("Check for updates (v") + app::VERSION + " current)", true);
  return {
      MenuEntry::item("open", "Open status", true),
      MenuEntry::item("visit", "Open Quillamore in browser", true),
      MenuEntry::separator(),
      MenuEntry::item("lan", lan_mode ? "LAN mode: ON" : "LAN mode: OFF", false),
      std::move(update),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Quit", true),
  };
}

shell::Result<std::shared_ptr<shell::Menu>> build_tray_menu(const shell::AppHandle& app) {
  bool lan = config::lan_mode();
  auto status = updater::current_status();
  return app->make_menu(tray_menu_entries(lan, status));
}

void rebuild_tray_menu() {
  auto* app = APP_HANDLE().get();
  if (!app) return;
  auto* tray = TRAY().get();
  if (!tray) return;
  // Built before the lock is taken, so the mutex covers only the replacement. If building fails,
  // set_menu is not reached and the icon keeps its present menu.
  auto menu = build_tray_menu(*app);
  if (!menu) {
    std::fprintf(stderr, "[helper] tray menu build failed: %s\n", menu.error.c_str());
    std::fflush(stderr);
    return;
  }
  std::lock_guard lock(tray->mutex);
  if (auto error = tray->icon->set_menu(std::move(*menu.value))) {
    std::fprintf(stderr, "[helper] tray menu rebuild failed: %s\n", error->c_str());
    std::fflush(stderr);
  }
}

void store_tray_cells(const shell::AppHandle& app, std::shared_ptr<shell::TrayIcon> tray) {
  APP_HANDLE().set(app);
  TRAY().set(TrayCell(std::move(tray)));
}

void open_install_link(const shell::AppHandle& app, const updater::UpdateStatus& status) {
  if (!status.download_url) return;
  const std::string& url = *status.download_url;
  if (!under_origin(url, app::RELEASE_ORIGIN)) {
    logger::write_line("[update] refusing to open off-host download URL: " + debug_text::snippet(url));
    return;
  }
  (void)open_in_browser(app, url);
}

void handle_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "open") {
    show_main_window(app);
  } else if (id == "visit") {
    (void)open_in_browser(app, app::WEB_APP_ORIGIN);
  } else if (id == "update_check") {
    // Each click runs its own check; nothing waits for it.
    runtime::spawn(menu_update_check(), "menu update check");
  } else if (id == "update_install") {
    open_install_link(app, updater::current_status());
  } else if (id == "quit") {
    app->exit(0);
  }
}

void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::TrayIconEvent::Button::left)
    show_main_window(app);
}

void handle_window_event(const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  // Keeps the window in existence, so that show_main_window can bring it back; "quit" is the
  // menu's way to end the program.
  event.prevent_close = true;
  (void)window->hide();
}

namespace tray_testing {
void reset_cells() {
  APP_HANDLE().reset();
  TRAY().reset();
}
}  // namespace tray_testing
