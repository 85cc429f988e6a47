#pragma once
// The serial devices that the web app has connected, and the gate that lets
// one scan, connect or disconnect at a time touch the serial ports.
//
// Lock order: a port's turn, then SERIAL_GATE, then OPEN_PORTS or
// PROBE_CACHE, never both of the last two at once; the logger's locks come
// after all of them. OPEN_PORTS is held only to look up or change entries,
// never while a device is waited for: writes to a port take that port's turn.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/serial_port.hpp"
#include "proxy_tcode_output/turn.hpp"

namespace proxy_tcode_output {

// A connected device's open port with the turn that lets one write at a time
// use it. Shared by the registry and the writes under way; whoever removes
// the entry closes the port while holding the turn.
struct PortHandle {
  explicit PortHandle(std::unique_ptr<platform::SerialPort> opened) : port(std::move(opened)) {}
  std::unique_ptr<platform::SerialPort> port;
  Turn turn;
  // The last write failed, so the device may hold the start of a line: the
  // next one starts a fresh line. Used only by the holder of the turn.
  bool cut = false;
};

struct OpenPort {
  std::string port;  // the path as the connect request gave it: the deviceId
  std::string info;  // the identify line taken at connect; may be empty
  std::shared_ptr<PortHandle> handle;
  std::uint32_t write_failures = 0;  // failed writes in a row
};

// A port is given up after this many failed writes in a row.
inline constexpr std::uint32_t DROP_AFTER_FAILURES = 3;

struct OpenPorts {
  std::mutex mutex;  // held only to look up or change entries
  std::unordered_map<std::string, OpenPort> ports;
};
OpenPorts& OPEN_PORTS();

// Held for a whole scan, the opening part of a connect and a whole disconnect.
std::mutex& SERIAL_GATE();

// The stored identify line of a connected path.
std::optional<std::string> open_port_info(const std::string& path);
// The handle of a connected path; null when it is not connected.
std::shared_ptr<PortHandle> open_port_handle(const std::string& path);
// Whether the path is still connected through this very handle.
bool still_open(const std::string& path, const PortHandle& handle);

}  // namespace proxy_tcode_output
