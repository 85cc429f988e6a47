// quillamore-helper: the local companion of the Quillamore web app.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "config.hpp"
#include "platform/runtime.hpp"
#include "proxy/run.hpp"

namespace {

// A standard stream that was closed before start would otherwise be reused by
// the next file or socket the program opens.
void reserve_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

}  // namespace

int main() {
  reserve_standard_streams();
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
