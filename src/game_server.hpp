#pragma once
// What the game-facing servers share when they start.
#include <cstdint>
#include <mutex>
#include <string>

#include "config.hpp"

namespace game_server {

// Every IPv4 interface in LAN mode (read at this moment), else loopback.
inline std::string listen_address() { return config::lan_mode() ? "0.0.0.0" : "127.0.0.1"; }

// Whether the server behind the slot (a mutex and a state with `running` and
// `port`) already serves the port.
template <class Slot>
bool serves(Slot& slot, std::uint16_t port) {
  std::lock_guard lock(slot.mutex);
  return slot.state.running && slot.state.port == port;
}

}  // namespace game_server
