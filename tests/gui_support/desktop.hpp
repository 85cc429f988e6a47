#pragma once
// Test stand-ins for the desktop around the helper: a tray host on the D-Bus
// session bus (the StatusNotifier watcher that appindicator registers with,
// which also reads and clicks the exported menu), and X11 look-ups of windows.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gui_testing {

class StatusNotifierHost {
 public:
  struct Item {
    std::string bus_name;
    std::string object_path;
  };
  struct MenuNode {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
  };

  // Owns org.kde.StatusNotifierWatcher on the session bus; throws without one.
  StatusNotifierHost();
  ~StatusNotifierHost();

  // The first tray item registered after start, waiting up to timeout_ms.
  std::optional<Item> wait_for_item(int timeout_ms = 20000);
  // The entries of the item's menu, in order (empty when it cannot be read).
  std::vector<MenuNode> menu(const Item& item);
  // Waits until the item's menu has `count` entries and returns them.
  std::vector<MenuNode> wait_for_menu(const Item& item, std::size_t count, int timeout_ms = 10000);
  // Clicks the entry with that label; false when there is none.
  bool click(const Item& item, const std::string& label);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// X11 windows of the display in DISPLAY.
class X11 {
 public:
  X11();  // throws when the display cannot be opened
  ~X11();
  // A mapped top-level window with this title, if one exists.
  std::optional<unsigned long> find_window(const std::string& title);
  bool window_viewable(const std::string& title);
  // The minimum size the window asks the window manager for (0x0 when none).
  std::pair<int, int> min_size(unsigned long window);
  // Asks the window to close, as a window manager's close button does.
  void request_close(unsigned long window);

 private:
  void* display_;
};

// The sizes (width x height) of the icons a window lists in _NET_WM_ICON, in order.
std::vector<std::pair<long, long>> window_icon_sizes(unsigned long window);
// Draws those icons side by side into a PNG, as a person would see them.
bool save_window_icons(unsigned long window, const std::string& path);

// A drag source on the X display (the XDND protocol, as file managers and
// browsers speak it) that drops data of one type onto a window. It runs on a
// display connection of its own and does nothing between calls of pump(), so a
// test can drive it from the same thread as the window's event loop.
class DropSource {
 public:
  DropSource();  // throws when the display cannot be opened
  ~DropSource();
  // Enters `window` at (x, y) of its own and offers `data` as `type`; the drop
  // follows once the window has answered, whether it accepts it or not.
  void begin(unsigned long window, int x, int y, const std::string& type, const std::string& data);
  // Handles what the window sent; returns true once it has finished the drop.
  bool pump();
  bool answered() const { return answered_; }
  bool accepted() const { return accepted_; }
  int data_requests() const { return data_requests_; }

 private:
  unsigned long atom(const char* name);
  void send(const char* message, long l1, long l2, long l3, long l4);
  void* display_;
  unsigned long source_ = 0, target_ = 0, type_ = 0, time_ = 0;
  std::string data_;
  bool answered_ = false, accepted_ = false, dropped_ = false, finished_ = false;
  int data_requests_ = 0;
};

// Waits up to timeout_ms for pred, checking it every 50 ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000);

// Saves a screenshot of the window (or of the whole screen, "root") as PNG.
bool screenshot(const std::string& window, const std::string& path);
// The colour of one pixel of an image file as "RRGGBB" (upper case).
std::string pixel_at(const std::string& path, int x, int y);

}  // namespace gui_testing
