/*
 * Brings up the tray, the update loop, the close handler and the bridge. setup takes the
 * background work as two callbacks, which default_startup_tasks binds to the shared run time. A
 * failed menu or icon returns before either one starts.
 */
#include "shell/startup.hpp"

#include <cstdio>

#include "config.hpp"
#include "platform/runtime.hpp"
#include "proxy/run.hpp"
#include "shell/tray_menu.hpp"
#include "updater.hpp"

StartupTasks default_startup_tasks() {
  StartupTasks tasks;
  tasks.spawn_update_loop = [](std::function<void()> on_change) {
    runtime::start();
    runtime::spawn(updater::spawn_loop(std::move(on_change)), "update loop");
  };
  tasks.spawn_bridge_start = [] {
    runtime::start();
    runtime::spawn(proxy::bridge_start(), "bridge start");
  };
  return tasks;
}

shell::MaybeError setup(const shell::AppHandle& app, const StartupTasks& tasks) {
  auto dir = app->app_data_dir();
  // A missing folder is only logged; setup goes on without config::init.
  if (dir.path) {
    config::init(*dir.path);
  } else {
    std::fprintf(stderr, "[helper] could not resolve app data dir: %s\n", dir.error.c_str());
    std::fflush(stderr);
  }

  auto menu = build_tray_menu(app);
  if (!menu) return menu.error;

  shell::TrayIconSpec spec;
  spec.icon = app->default_window_icon();
  spec.menu = std::move(*menu.value);
  spec.on_menu_event = handle_menu_event;
  spec.on_icon_event = handle_tray_icon_event;
  auto tray = app->make_tray_icon(std::move(spec));
  if (!tray) return tray.error;

  // Must come before the update loop starts: rebuild_tray_menu returns early while these cells are
  // empty.
  store_tray_cells(app, std::move(*tray.value));

  tasks.spawn_update_loop(rebuild_tray_menu);

  if (auto window = app->get_window("main")) {
    // Holds the window weakly, since a shared pointer inside its own handler would keep it alive.
    window->on_window_event([weak = std::weak_ptr<shell::Window>(window)](shell::WindowEvent& event) {
      if (auto w = weak.lock()) handle_window_event(w, event);
    });
  }

  tasks.spawn_bridge_start();
  return std::nullopt;
}
