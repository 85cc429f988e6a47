#include "proxy_handy_emu.hpp"

namespace proxy_handy_emu {

// The emulator is not there yet: it never starts and never moves.
std::optional<std::string> enable(std::uint16_t) { return std::string("handy emulator unavailable"); }
void disable() {}
void force_stop() {}

}  // namespace proxy_handy_emu
