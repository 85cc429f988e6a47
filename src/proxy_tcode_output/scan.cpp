// The scan: every free USB serial port is opened, asked "D0" and sorted by its
// answer; a second, slower pass looks for a board that restarts when opened.
#include "proxy_tcode_output/scan.hpp"

#include <algorithm>

#include "debug_text.hpp"
#include "http/extract.hpp"
#include "logger.hpp"
#include "proxy_tcode_output/identify.hpp"
#include "proxy_tcode_output/registry.hpp"

namespace proxy_tcode_output {
namespace {

constexpr std::uint16_t CP2102_VENDOR = 0x10C4;
constexpr std::uint16_t CP2102_PRODUCT = 0xEA60;
// Also sets the pace of the repeated asking: a silent port is asked about ten times in the default
// window of 2500 ms.
constexpr std::chrono::milliseconds DEEP_PROBE_TIMEOUT{250};

void log(const std::string& message) { logger::write_line("[tcode-out] " + message); }

// The USB product text when the port reports one, else the path.
std::string shown_name(const platform::SerialPortInfo& p) {
  if (p.usb && p.usb->product && !p.usb->product->empty()) return *p.usb->product;
  return p.path;
}

TCodeDevice identified(const std::string& path, const std::string& line) {
  // The line can be empty although a marker was found: in "D\nTCode" the first line qualifies and
  // loses its "D". The name then falls back to fixed text, and parse_axes gives its default, L0
  // and V0.
  return {.port = path, .name = line.empty() ? "T-Code device" : line, .info = line, .axes = parse_axes(line)};
}

bool usb(const platform::SerialPortInfo& p) { return p.kind == platform::SerialPortKind::Usb; }

void first_pass(const std::vector<platform::SerialPortInfo>& ports, const IdentifyTimings& timings,
                std::vector<TCodeDevice>& out) {
  for (const auto& p : ports) {
    if (!usb(p)) continue;
    // The USB details are optional even for a port of USB kind, so their presence is tested before
    // the ids are read.
    bool cp2102 = p.usb && p.usb->vendor_id == CP2102_VENDOR && p.usb->product_id == CP2102_PRODUCT;
    if (auto info = open_port_info(p.path)) {
      // A connected port is listed from its stored identify line; probing it would send "D0" into
      // a device that is in use.
      out.push_back({.port = p.path, .name = *info, .info = *info, .axes = parse_axes(*info)});
      continue;
    }
    auto opened = platform::SerialPort::open(p.path, BAUD, PORT_TIMEOUT);
    if (!opened.port) {
      // A port that cannot be opened stays in the list with the system's reason, so the user can
      // see why it is unavailable.
      out.push_back({.port = p.path, .name = shown_name(p), .info = opened.error.text, .blocked = true});
      log(p.path + " could not be opened: " + opened.error.text);
      continue;
    }
    // A failed write gives an empty text here, which is then sorted like a silent board.
    std::string text = http::utf8_lossy(probe_once(*opened.port, timings.probe_window));
    if (has_identify_marker(text)) {
      auto entry = identified(p.path, identify_line(text, 1));
      log("detected " + debug_text::snippet(entry.name) + " at " + p.path);
      out.push_back(std::move(entry));
    } else if (cp2102) {
      // A CP2102 is a USB-to-serial bridge that the system sees even when the board behind it says
      // nothing, so silence is reported as missing firmware.
      log("CP2102 at " + p.path + " did not answer T-Code identify, flagging needs_firmware");
      out.push_back({.port = p.path,
                     .name = "NimbleStroker Dev Kit (firmware needed)",
                     .info = "CP2102 detected, no T-Code response",
                     .needs_firmware = true});
    } else {
      log(p.path + " opened but did not answer the T-Code identify");
      out.push_back(
          {.port = p.path, .name = shown_name(p), .info = "opened, no T-Code identify response", .unidentified = true});
    }
    // The port closes here, before the next one is opened.
  }
}

// For a board that restarts when its port is opened and answers late.
void deep_pass(const IdentifyTimings& timings, std::vector<TCodeDevice>& out) {
  // Listed afresh, since the first pass took time and may have made boards restart. A port found
  // only now can still be identified and added.
  auto listing = platform::available_serial_ports();
  std::vector<std::string> candidates;
  for (const auto& p : listing.ports)
    if (usb(p) && !open_port_info(p.path)) candidates.push_back(p.path);
  if (candidates.empty()) return;
  log("fast probe found nothing, deep-probing " + std::to_string(candidates.size()) +
      " port(s) for a board that resets on open");
  // The budget limits starts, not the whole pass. With the defaults, silent ports start at about
  // 0, 2.5 and 5 s; a fourth would be due at 7.5 s, past the 6 s budget, and is skipped.
  auto budget_end = std::chrono::steady_clock::now() + timings.deep_probe_budget;
  for (const auto& path : candidates) {
    // Tested only between ports: the first candidate is always tried.
    if (&path != &candidates.front() && std::chrono::steady_clock::now() >= budget_end) {
      log("deep-probe pass budget spent, stopping early");
      return;
    }
    auto opened = platform::SerialPort::open(path, BAUD, DEEP_PROBE_TIMEOUT);
    if (!opened.port) continue;
    auto answer = identify_repeatedly(*opened.port, std::chrono::steady_clock::now() + timings.identify_window);
    // Closed before the answer is judged, so that no two candidates are open at once.
    opened.port.reset();
    if (answer.failed) continue;
    std::string text = http::utf8_lossy(answer.bytes);
    if (!has_identify_marker(text)) continue;
    // A minimum of 2 skips one-character scraps: from "x\nOSR2" this takes "OSR2", where the first
    // pass would take "x".
    auto entry = identified(path, identify_line(text, 2));
    log("deep probe identified " + debug_text::snippet(entry.name) + " at " + path);
    // The first pass may have listed this port as blocked, unidentified or lacking firmware; that
    // entry must go, or the port would appear twice.
    std::erase_if(out, [&path](const TCodeDevice& d) { return d.port == path; });
    out.push_back(std::move(entry));
    // One identified board is enough; the remaining candidates keep their first-pass entries.
    return;
  }
}

}  // namespace

nlohmann::json devices_json(const std::vector<TCodeDevice>& devices) {
  // Created as an array explicitly, because a default json value is null and an empty scan must
  // still give [].
  auto list = nlohmann::json::array();
  for (const auto& d : devices) {
    list.push_back({{"axes", d.axes},
                    {"blocked", d.blocked},
                    {"info", d.info},
                    {"name", d.name},
                    {"needs_firmware", d.needs_firmware},
                    {"port", d.port},
                    {"unidentified", d.unidentified}});
  }
  return list;
}

ProbeCacheSlot& PROBE_CACHE() {
  static auto* slot = new ProbeCacheSlot();  // lives until the process ends
  return *slot;
}

void clear_probe_cache() {
  auto& cache = PROBE_CACHE();
  std::lock_guard lock(cache.mutex);
  // The next list request finds no value and has to scan again.
  cache.value.reset();
}

std::vector<TCodeDevice> enumerate_blocking() {
  // Held through both passes, so a scan can take several seconds. The mutex is not recursive: a
  // caller that already holds it must not call this. The registry lookups inside lock OPEN_PORTS
  // after it, in keeping with the lock order.
  std::lock_guard gate(SERIAL_GATE());
  std::vector<TCodeDevice> out;
  // One copy serves both passes, so a change of timings during a scan takes effect at the next
  // one.
  const auto timings = identify_timings();
  auto listing = platform::available_serial_ports();
  if (listing.error) {
    log("available_ports error: " + *listing.error);
    return out;
  }
  first_pass(listing.ports, timings, out);
  // Also true for an empty list, so the slower pass still looks for a port that has appeared since
  // the first listing.
  if (std::none_of(out.begin(), out.end(), [](const TCodeDevice& d) { return d.is_tcode(); }))
    deep_pass(timings, out);
  return out;
}

}  // namespace proxy_tcode_output
