/*
 * Fills a buffer from getrandom, looping because a signal can interrupt a call and a call may
 * return fewer bytes than asked; zero bytes makes no call.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace platform {

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace platform
