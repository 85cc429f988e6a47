#pragma once
// The Handy emulator: answers the Handy device API v2 for games.
#include <cstdint>
#include <optional>
#include <string>

namespace proxy_handy_emu {

// Starts the emulator on the port (127.0.0.1, or 0.0.0.0 in LAN mode); nothing
// on success, else the error text for the web app ("port_in_use: ...").
std::optional<std::string> enable(std::uint16_t port);
// Stops the emulator; connections already open live on.
void disable();

// When the emulator is moving, ends the motion and sends the Handy stop
// message to the web app; otherwise does nothing.
void force_stop();

}  // namespace proxy_handy_emu
