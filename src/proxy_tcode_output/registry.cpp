/*
 * Keeps the process-wide port table and gate, each created on first use and never destroyed.
 */
#include "proxy_tcode_output/registry.hpp"

namespace proxy_tcode_output {

OpenPorts& OPEN_PORTS() {
  static auto* ports = new OpenPorts();  // lives until the process ends
  return *ports;
}

std::mutex& SERIAL_GATE() {
  static auto* gate = new std::mutex();
  return *gate;
}

std::optional<std::string> open_port_info(const std::string& path) {
  auto& open = OPEN_PORTS();
  std::lock_guard lock(open.mutex);
  auto it = open.ports.find(path);
  if (it == open.ports.end()) return std::nullopt;
  // A copy, since the entry may be erased once the lock is released.
  return it->second.info;
}

}  // namespace proxy_tcode_output
