#pragma once
// The scan of the USB serial ports for TCode devices, and its short-lived cache.
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace proxy_tcode_output {

struct TCodeDevice {
  std::string port{};  // the path as listed; the deviceId that connect takes
  std::string name{};
  std::string info{};
  std::vector<std::string> axes{};
  bool needs_firmware = false;  // a CP2102 board that did not answer
  bool blocked = false;         // could not be opened
  bool unidentified = false;    // opened, gave no TCode answer

  bool is_tcode() const { return !needs_firmware && !blocked && !unidentified; }
  bool operator==(const TCodeDevice&) const = default;
};

// The list as the web app reads it: an array of objects with their keys in
// ascending order.
nlohmann::json devices_json(const std::vector<TCodeDevice>& devices);

struct ProbeCache {
  platform::MonoInstant taken_at;  // when the result was stored
  std::vector<TCodeDevice> devices;
};

struct ProbeCacheSlot {
  std::mutex mutex;
  std::optional<ProbeCache> value;
};
ProbeCacheSlot& PROBE_CACHE();

// A result is reused while it is at most this many whole seconds old.
inline constexpr long PROBE_CACHE_MAX_AGE_S = 7;

// Forgets the last scan result.
void clear_probe_cache();

// Scans every USB serial port that is not connected, under SERIAL_GATE.
// Blocking: runs on the blocking pool only.
std::vector<TCodeDevice> enumerate_blocking();

}  // namespace proxy_tcode_output
