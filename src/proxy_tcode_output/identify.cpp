/*
 * Asks an open port to identify itself, collects the reply in one of two ways and reads from it
 * whether a marker occurs, which line names the device and which axes it offers. probe_once asks
 * once and stops at the first quiet read, while identify_repeatedly asks again before each read,
 * which suits a board that is still starting. trim_unicode and first_chars return views into the
 * caller's text, so that text must outlive their results. The shared timing record is read and
 * replaced as a whole under its mutex.
 */
#include "proxy_tcode_output/identify.hpp"

#include <mutex>

#include "debug_text.hpp"

namespace proxy_tcode_output {
namespace {

std::mutex TIMINGS_MUTEX;
IdentifyTimings TIMINGS;

// Every marker and axis word is ASCII, and no other character lower-cases to
// one of their letters, so ASCII lower-casing is enough to find them.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point of the UTF-8 sequence at s[i..i+n).
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  // The cast matters where char is signed: a byte such as 0xC2 would otherwise widen to a negative
  // number and spoil the shifts.
  auto b = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (n) {
    case 1: return b(i) < 0x80 ? b(i) : 0xFFFD;  // a stray byte is no white space
    // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default: return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

// A stray continuation byte counts as one, so a loop that steps by this length always moves
// forward.
std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace

std::string_view first_chars(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < s.size(); ++n) {
    i += sequence_length(static_cast<unsigned char>(s[i]));
    while (i < s.size() && continuation(static_cast<unsigned char>(s[i]))) ++i;
  }
  // A sequence cut off at the end of the text can push i past its size, hence the clamp.
  return s.substr(0, std::min(i, s.size()));
}

IdentifyTimings identify_timings() {
  std::lock_guard lock(TIMINGS_MUTEX);
  return TIMINGS;
}

void set_identify_timings(const IdentifyTimings& timings) {
  std::lock_guard lock(TIMINGS_MUTEX);
  TIMINGS = timings;
}

bool has_identify_marker(std::string_view text) {
  std::string lower = ascii_lower(text);
  for (auto marker : IDENTIFY_MARKERS)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading white space.
  std::size_t start = 0;
  while (start < s.size()) {
    // Limited to the bytes that remain, so that decode never reads past the end of a cut sequence.
    std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s[start])), s.size() - start);
    if (!is_white_space(decode(s, start, n))) break;
    start += n;
  }
  // Trailing white space: step back over continuation bytes to a lead byte.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && continuation(static_cast<unsigned char>(s[lead]))) --lead;
    std::size_t n = end - lead;
    // A tail whose length does not match its lead byte is malformed and is kept as text.
    if (n != sequence_length(static_cast<unsigned char>(s[lead])) || !is_white_space(decode(s, lead, n))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string identify_line(std::string_view text, std::size_t min_length) {
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    // The length is tested before the leading "D"s go, so a line "D" passes a minimum of 1 and
    // yields an empty result.
    if (line.size() < min_length) continue;
    line.remove_prefix(std::min(line.find_first_not_of('D'), line.size()));
    return std::string(line);
  }
  return {};
}

std::vector<std::string> parse_axes(std::string_view text) {
  std::string lower = ascii_lower(text);
  auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  // The order decides: "OSR6" contains "sr6" and gets all seven axes here.
  if (has("sr6") || has("sr-6")) return {"L0", "L1", "L2", "R0", "R1", "R2", "V0"};
  if (has("osr2") || has("osr-2")) return {"L0", "R0", "V0"};
  if (has("ssr1")) return {"L0", "V0"};
  if (has("tvibe")) return {"V0"};
  return {"L0", "V0"};
}

std::string not_tcode_error(std::string_view answer_text) {
  std::string_view trimmed = trim_unicode(answer_text);
  if (trimmed.empty()) return "opened the port but the board sent nothing back to the T-Code identify";
  return "opened the port but the reply was not T-Code: " + debug_text::quoted(first_chars(trimmed, 80));
}

std::string probe_once(platform::SerialPort& port, std::chrono::milliseconds window) {
  std::string answer;
  if (port.write_all(IDENTIFY_COMMAND)) return answer;
  (void)port.flush();
  auto deadline = std::chrono::steady_clock::now() + window;
  char buffer[READ_CHUNK];
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = port.read(buffer, sizeof buffer);
    // A time-out ends the collecting too; what arrived before it is kept.
    if (got.error || got.count == 0) break;
    answer.append(buffer, got.count);
    if (answer.size() > ANSWER_LIMIT) break;
  }
  return answer;
}

IdentifyAnswer identify_repeatedly(platform::SerialPort& port, std::chrono::steady_clock::time_point window_end) {
  IdentifyAnswer answer;
  char buffer[READ_CHUNK];
  while (std::chrono::steady_clock::now() < window_end) {
    if (port.write_all(IDENTIFY_COMMAND)) {
      answer.failed = true;
      break;
    }
    (void)port.flush();
    auto got = port.read(buffer, sizeof buffer);
    // A time-out only means that the board is still silent, so the loop goes on and asks again.
    if (got.error && !got.error->timed_out()) {
      answer.failed = true;
      break;
    }
    answer.bytes.append(buffer, got.count);
    // Tested after appending, so the answer can reach 4096 + 512 = 4608 bytes.
    if (answer.bytes.size() > ANSWER_LIMIT) break;
    // Replacing invalid UTF-8 never touches ASCII bytes, so the raw bytes hold the same markers.
    if (has_identify_marker(answer.bytes)) break;
  }
  return answer;
}

}  // namespace proxy_tcode_output
