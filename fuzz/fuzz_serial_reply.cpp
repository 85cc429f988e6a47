// A serial device's answer to the identify command: any bytes must be read
// without fault, and the identify line, the axes and the connect refusal must
// keep their rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "http/extract.hpp"
#include "proxy_tcode_output/identify.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proxy_tcode_output;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = http::utf8_lossy(raw);
  bool marker = has_identify_marker(text);
  // The identify loop tests the raw bytes; that must agree with the decoded text.
  check(marker == has_identify_marker(raw));

  static const std::set<std::string> AXES = {"L0", "L1", "L2", "R0", "R1", "R2", "V0"};
  for (std::size_t min_length : {1u, 2u}) {
    std::string line = identify_line(text, min_length);
    check(line.empty() || line[0] != 'D');
    check(text.find(line) != std::string::npos);
    check(!http::utf8_error(line));
    for (const auto& axis : parse_axes(line)) check(AXES.count(axis) == 1);
  }
  check(!parse_axes(text).empty());

  std::string refusal = not_tcode_error(text);
  check(refusal.starts_with("opened the port but "));
  check(!http::utf8_error(refusal));
  // At most 80 characters, each shown in at most 12 bytes, between the quotes.
  check(refusal.size() <= 80 + 2 + 80 * 12);

  std::string_view trimmed = trim_unicode(text);
  check(trim_unicode(trimmed) == trimmed);
  return 0;
}
