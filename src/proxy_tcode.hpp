#pragma once
// The TCode TCP server for games, started and stopped over the game link.
#include <cstdint>
#include <optional>
#include <string>

namespace proxy_tcode {

// Starts the server on the port (127.0.0.1, or 0.0.0.0 in LAN mode); nothing
// on success, else the error text for the web app ("port_in_use: ...").
std::optional<std::string> enable(std::uint16_t port);
// Stops the server; games already connected stay connected.
void disable();

}  // namespace proxy_tcode
