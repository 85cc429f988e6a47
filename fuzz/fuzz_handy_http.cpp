// Whole HTTP requests to the Handy emulator's router, fed from memory as one
// connection's bytes: what the emulator answers reads back from the wire, is
// one of its statuses with "*" as the allowed origin, and its state stays
// within its ranges.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "http_exchange.hpp"
#include "proxy_handy_emu.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz_http::check;
  quiet_log();
  static const auto router = (proxy_handy_emu::set_message_sink([](const nlohmann::json&) {}),
                              proxy_handy_emu::handy_router());
  for (const auto& a : fuzz_http::exchange(*router, data, size)) {
    fuzz_http::check_wire(a);
    if (fuzz_http::is_refusal(a)) continue;
    fuzz_http::check_open_answer(a);
  }
  auto& slot = proxy_handy_emu::STATE();
  std::lock_guard lock(slot.mutex);
  const auto& s = slot.state;
  check(s.velocity <= 100 && s.slide_min <= 100 && s.slide_max <= 100);
  return 0;
}
