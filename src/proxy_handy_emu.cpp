#include "proxy_handy_emu.hpp"

namespace proxy_handy_emu {

// The emulator keeps no motion yet, so there is never a motion to end.
void force_stop() {}

}  // namespace proxy_handy_emu
