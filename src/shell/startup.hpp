#pragma once
// The setup callback: what the program does once the shell's event loop runs.
#include <functional>

#include "shell/shell.hpp"

struct StartupTasks {
  // Starts the update loop, detached, with the callback for a changed status.
  std::function<void(std::function<void()> on_change)> spawn_update_loop;
  // Starts the bridge start task, detached.
  std::function<void()> spawn_bridge_start;
};

// The program's tasks on the shared run time (started on first use).
StartupTasks default_startup_tasks();

// Loads the configuration, builds the tray menu and icon, stores them for
// rebuilds, starts the update loop, hooks the status window's close request
// and starts the bridge, in that order. An error means the tray could not be
// made; the shell then ends the program.
shell::MaybeError setup(const shell::AppHandle& app, const StartupTasks& tasks);
