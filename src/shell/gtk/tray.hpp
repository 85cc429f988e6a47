#pragma once
// The tray icon through libayatana-appindicator3 (or its older name), loaded
// at run time so that the program starts without it and can say why.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace shell::gtk {

// A menu built from entries; its items report clicks through on_click(id).
class ShellMenu : public Menu {
 public:
  ShellMenu(GtkWidget* menu, std::vector<MenuEntry> entries) : menu_(menu), entries_(std::move(entries)) {}
  ~ShellMenu() override;
  const std::vector<MenuEntry>& entries() const override { return entries_; }
  GtkWidget* widget() const { return menu_; }

 private:
  GtkWidget* menu_;  // owned reference
  std::vector<MenuEntry> entries_;
};

// Builds the GTK menu on the main thread; a click calls on_click with the item's id.
Result<std::shared_ptr<Menu>> build_menu(const std::vector<MenuEntry>& entries,
                                         std::function<void(const std::string& id)> on_click);

// Loads the tray library (the first of `libraries` that loads) and makes the
// indicator with the icon and the menu. Main thread only.
Result<std::shared_ptr<TrayIcon>> build_tray_icon(const std::vector<std::string>& libraries, const RgbaImage& icon,
                                                  std::shared_ptr<Menu> menu);

}  // namespace shell::gtk
