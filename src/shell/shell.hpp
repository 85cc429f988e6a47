#pragma once
// What the program asks of its desktop shell: windows, a tray icon with a menu,
// a URL opener and the end of the application. The GTK shell (shell/gtk/)
// implements it; tests drive the handlers through a fake.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"

namespace shell {

// An error of the shell, as text; empty optional means success.
using MaybeError = std::optional<std::string>;

// A value or the shell's error.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;

  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result failure(std::string e) { return Result{std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
};

// 8-bit RGBA pixels, row by row, not owned.
struct RgbaImage {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t size() const { return std::size_t{width} * height * 4; }
};

// One entry of a menu: an item with id, text and enabled flag, or a separator.
struct MenuEntry {
  enum class Kind { item, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;

  static MenuEntry item(std::string id, std::string text, bool enabled) {
    return MenuEntry{Kind::item, std::move(id), std::move(text), enabled};
  }
  static MenuEntry separator() { return MenuEntry{Kind::separator, {}, {}, false}; }
  bool operator==(const MenuEntry&) const = default;
};

// A menu the shell has built; it can be set on a tray icon.
class Menu {
 public:
  virtual ~Menu() = default;
  virtual const std::vector<MenuEntry>& entries() const = 0;
};

struct MenuEvent {
  std::string id;  // the clicked item's id
};

// Events on the tray icon itself (not every tray reports them).
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { down, up };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

class Window;

struct WindowEvent {
  enum class Kind { close_requested, focused, destroyed };
  Kind kind = Kind::close_requested;
  bool focused = false;  // for focused: gained (true) or lost (false)
  // For close_requested: set by a handler to keep the window open.
  bool prevent_close = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual MaybeError show() = 0;
  virtual MaybeError hide() = 0;
  virtual MaybeError set_focus() = 0;
  // Handlers run on the main thread, in the order they were added.
  virtual void on_window_event(std::function<void(WindowEvent&)> handler) = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the whole menu; callable from any thread.
  virtual MaybeError set_menu(std::shared_ptr<Menu> menu) = 0;
};

class App;
using AppHandle = std::shared_ptr<App>;

struct TrayIconSpec {
  RgbaImage icon;
  std::shared_ptr<Menu> menu;
  std::function<void(const AppHandle&, const MenuEvent&)> on_menu_event;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
};

class App {
 public:
  virtual ~App() = default;
  // The window with that label, or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Builds a menu from the entries, in order; callable from any thread (the
  // shell builds it on its main thread and waits).
  virtual Result<std::shared_ptr<Menu>> make_menu(const std::vector<MenuEntry>& entries) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> make_tray_icon(TrayIconSpec spec) = 0;
  // Opens the URL in the user's default browser.
  virtual MaybeError open_url(const std::string& url) = 0;
  // Ends the event loop; the program then exits with this code.
  virtual void exit(int code) = 0;
  // The per-user application data folder.
  virtual config::AppDataDir app_data_dir() = 0;
  virtual RgbaImage default_window_icon() = 0;
};

}  // namespace shell
