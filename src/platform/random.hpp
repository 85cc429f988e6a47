#pragma once
#include <cstddef>
#include <vector>

namespace platform {
// Bytes from the operating system's random source (getrandom). Throws
// std::system_error when the source fails.
std::vector<unsigned char> random_bytes(std::size_t n);
}  // namespace platform
