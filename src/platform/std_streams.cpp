/*
 * Fills closed descriptors 0 to 2 in rising order: open returns the lowest free number, so the
 * null device normally lands in the gap itself.
 */
#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void reserve_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);  // dup2 leaves the new descriptor without O_CLOEXEC
        ::close(null_fd);
      }
    }
  }
}

}  // namespace platform
