#pragma once
// The Handy emulator: answers the Handy device API v2 for games.

namespace proxy_handy_emu {

// When the emulator is moving, ends the motion and sends the Handy stop
// message to the web app; otherwise does nothing.
void force_stop();

}  // namespace proxy_handy_emu
