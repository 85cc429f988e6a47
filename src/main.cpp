// quillamore-helper: the local companion of the Quillamore web app.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "config.hpp"
#include "platform/runtime.hpp"
#include "platform/std_streams.hpp"
#include "proxy/run.hpp"

int main() {
  platform::reserve_standard_streams();
  try {
    auto dir = config::resolve_app_data_dir();
    if (dir.path) {
      config::init(*dir.path);
    } else {
      std::fprintf(stderr, "[helper] could not resolve app data dir: %s\n", dir.error.c_str());
    }

    runtime::start();
    runtime::spawn(proxy::bridge_start(), "bridge start");

    // Until the desktop shell owns the main thread, it just waits.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Quillamore Helper: %s\n", e.what());
    return 101;
  } catch (...) {
    std::fprintf(stderr, "error while running Quillamore Helper\n");
    return 101;
  }
}
