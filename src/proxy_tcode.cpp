#include "proxy_tcode.hpp"

namespace proxy_tcode {

// The server is not there yet: it never starts.
std::optional<std::string> enable(std::uint16_t) { return std::string("tcode server unavailable"); }
void disable() {}

}  // namespace proxy_tcode
