#pragma once
// The tray menu, its handlers, and the status window's close-to-hide handler.
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "updater.hpp"

// The seven entries of the tray menu for this LAN mode and update status.
std::vector<shell::MenuEntry> tray_menu_entries(bool lan_mode, const updater::UpdateStatus& status);

// Builds the menu from the current LAN mode and update status.
shell::Result<std::shared_ptr<shell::Menu>> build_tray_menu(const shell::AppHandle& app);

// Builds a fresh menu and puts it on the tray icon. Does nothing before the
// setup callback has stored the application handle and the tray icon.
// Called from worker threads after an update check changed the status.
void rebuild_tray_menu();

// Keeps the application handle and the tray icon for rebuild_tray_menu; each
// is stored once, later calls keep the first values.
void store_tray_cells(const shell::AppHandle& app, std::shared_ptr<shell::TrayIcon> tray);

// The tray icon's menu handler, by the clicked item's id.
void handle_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);

// "update_install": opens the status's download link when it lies under the
// release server's origin, else logs the refusal; without a link, nothing.
void open_install_link(const shell::AppHandle& app, const updater::UpdateStatus& status);

// The tray icon's own events: a left click shows and focuses the status window.
void handle_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

// The status window's events: a close request hides the window instead.
void handle_window_event(const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event);

namespace tray_testing {
// Forgets the stored application handle and tray icon (tests only).
void reset_cells();
}  // namespace tray_testing
