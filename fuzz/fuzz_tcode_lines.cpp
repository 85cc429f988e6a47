// A game's TCode byte stream: the line cutter must cut the same lines however
// the bytes are split into reads, never hold more than one line's limit, and
// every target the token rules accept must lie in 0..100 on a known axis and
// print as a number with a fraction part. A stream that begins with an HTTP
// request line has none of its lines processed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_tcode.hpp"

namespace {

void check_message(const nlohmann::json& message) {
  if (message != proxy_tcode::stop_message()) std::abort();
}

std::vector<std::string> cut(std::string_view bytes, std::size_t read_size, proxy_tcode::LineBuffer& buffer) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += read_size) {
    proxy_tcode::drain_lines(buffer, bytes.substr(at, read_size), [&](std::string_view line) {
      if (!line.empty()) lines.emplace_back(line);  // a CR and its LF in two reads make an extra empty line
    });
    if (buffer.bytes.size() > proxy_tcode::MAX_LINE) std::abort();
  }
  return lines;
}

const std::set<std::string>& axes() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (char d = '0'; d <= '9'; ++d) {
      if (d != '1' && d != '2') {
        out.insert(std::string{'L', d});
        out.insert(std::string{'R', d});
      }
      out.insert(std::string{'V', d});
    }
    return out;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (proxy_tcode::set_message_sink(&check_message), true);
  (void)ready;
  if (size == 0) return 0;
  const std::size_t read_size = static_cast<std::size_t>(data[0] % 64) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  proxy_tcode::LineBuffer whole, pieces;
  auto lines = cut(bytes, bytes.size() + 1, whole);
  if (cut(bytes, read_size, pieces) != lines) std::abort();
  if (whole.bytes != pieces.bytes) std::abort();

  proxy_tcode::FirstLineCheck first_line;
  for (const auto& line : lines) {
    const bool admitted = first_line.admits(line);
    if (admitted == first_line.cross_protocol()) std::abort();
    if (first_line.cross_protocol()) break;
    proxy_tcode::process_line(line);
  }
  for (const auto& line : lines) {
    if (!proxy_tcode::is_http_request_line(line)) continue;
    if (line.find("HTTP/1.") == std::string::npos) std::abort();
  }
  auto& slot = proxy_tcode::STATE();
  std::lock_guard lock(slot.mutex);
  if (slot.state.pending.size() > axes().size()) std::abort();
  for (const auto& [axis, target] : slot.state.pending) {
    if (!axes().contains(axis)) std::abort();
    if (!(target.pos_pct >= 0.0f && target.pos_pct <= 100.0f)) std::abort();
    auto message = proxy_tcode::axis_message(axis, target);
    std::string pos = message.at("pos_pct").dump();
    if (pos.find('.') == std::string::npos) std::abort();
    double back = nlohmann::json::parse(pos).get<double>();
    if (back != static_cast<double>(target.pos_pct)) std::abort();
  }
  slot.state.pending.clear();
  return 0;
}
