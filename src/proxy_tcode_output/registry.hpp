#pragma once
// The serial devices that the web app has connected, and the gate that lets
// one scan, connect or disconnect at a time touch the serial ports.
//
// Lock order: SERIAL_GATE first, then OPEN_PORTS or PROBE_CACHE, never both
// of the last two at once; the logger's locks come after all of them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/serial_port.hpp"

namespace proxy_tcode_output {

struct OpenPort {
  std::string port;  // the path as the connect request gave it: the deviceId
  std::string info;  // the identify line taken at connect; may be empty
  std::unique_ptr<platform::SerialPort> handle;
  std::uint32_t write_failures = 0;  // failed writes in a row
};

// A port is given up after this many failed writes in a row.
inline constexpr std::uint32_t DROP_AFTER_FAILURES = 3;

struct OpenPorts {
  std::mutex mutex;  // held for each whole write and flush
  std::unordered_map<std::string, OpenPort> ports;
};
OpenPorts& OPEN_PORTS();

// Held for a whole scan, the opening part of a connect and a whole disconnect.
std::mutex& SERIAL_GATE();

// The stored identify line of a connected path.
std::optional<std::string> open_port_info(const std::string& path);

}  // namespace proxy_tcode_output
