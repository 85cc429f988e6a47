// The configuration file reader: any bytes on disk must parse or be refused,
// never crash; what parses must print and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = config::parse_config(text);
  if (!parsed) return 0;
  auto again = config::parse_config(config::to_pretty_json(*parsed));
  if (!again || again->token != parsed->token || again->lan_mode != parsed->lan_mode ||
      again->debug_log_until != parsed->debug_log_until)
    std::abort();
  return 0;
}
