#pragma once
// Telling a TCode device from other serial boards: the identify exchange
// ("D0"), the markers in its answer, the identify line and the axes it names.
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.hpp"

namespace proxy_tcode_output {

inline constexpr unsigned BAUD = 115200;
inline constexpr std::string_view IDENTIFY_COMMAND = "D0\n";
// An answer stops growing once it holds more than this many bytes.
inline constexpr std::size_t ANSWER_LIMIT = 4096;
inline constexpr std::size_t READ_CHUNK = 512;
// The time-out of a port opened for a scan's first pass, a connect and every write.
inline constexpr std::chrono::milliseconds PORT_TIMEOUT{200};
// The read time-out of the repeated identify exchange.
inline constexpr std::chrono::milliseconds IDENTIFY_READ_TIMEOUT{250};

// The intervals of the identify exchanges and of writes; tests shorten them.
struct IdentifyTimings {
  // First pass: reads go on until this long after the identify command has left.
  std::chrono::milliseconds probe_window{200};
  // Connect and second pass: how long the identify command is repeated.
  std::chrono::milliseconds identify_window{2500};
  // Second pass: no new port is started once this much time has passed.
  std::chrono::milliseconds deep_probe_budget{6000};
  // A connected port's time-out for every write and its flush.
  std::chrono::milliseconds write_timeout{PORT_TIMEOUT};
};
IdentifyTimings identify_timings();
void set_identify_timings(const IdentifyTimings& timings);  // test seam

inline constexpr std::array<std::string_view, 6> IDENTIFY_MARKERS = {"t-code", "tcode", "osr", "sr6", "ssr", "tvibe"};

// Whether the answer text (any letter case) holds an identify marker.
bool has_identify_marker(std::string_view text);

// The text without blank characters (Unicode white space) at either end.
std::string_view trim_unicode(std::string_view text);

// The first line of the answer whose trimmed text is at least `min_length`
// bytes, trimmed and without its leading capital letters "D"; empty when no
// line qualifies. Lines end at a line feed (a carriage return before it goes too).
std::string identify_line(std::string_view text, std::size_t min_length);

// The axes a device offers, from its identify text.
std::vector<std::string> parse_axes(std::string_view text);

// The first `limit` characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit);

// The refusal of a connect whose device did not answer like a TCode device.
std::string not_tcode_error(std::string_view answer_text);

// First pass: sends the identify command once and collects what arrives until
// the probe window after it has ended. Empty when the command could not be sent.
std::string probe_once(platform::SerialPort& port, std::chrono::milliseconds window);

struct IdentifyAnswer {
  std::string bytes;
  bool failed = false;  // a write or a read failed (other than by its time-out)
};
// Sends the identify command again at every read until a marker arrives, the
// answer is full, the window has ended or the port fails.
IdentifyAnswer identify_repeatedly(platform::SerialPort& port, std::chrono::steady_clock::time_point window_end);

}  // namespace proxy_tcode_output
