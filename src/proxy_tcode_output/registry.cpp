/*
 * Looks up connected ports by path. Each lookup holds the registry mutex only briefly and hands
 * out a copy, a shared handle or a yes or no, so no caller keeps a reference into the map.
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
  return it->second.info;
}

std::shared_ptr<PortHandle> open_port_handle(const std::string& path) {
  auto& open = OPEN_PORTS();
  std::lock_guard lock(open.mutex);
  auto it = open.ports.find(path);
  return it == open.ports.end() ? nullptr : it->second.handle;
}

bool still_open(const std::string& path, const PortHandle& handle) {
  auto& open = OPEN_PORTS();
  std::lock_guard lock(open.mutex);
  auto it = open.ports.find(path);
  // Compares addresses, because the path may have been reconnected through a new handle meanwhile.
  return it != open.ports.end() && it->second.handle.get() == &handle;
}

}  // namespace proxy_tcode_output
