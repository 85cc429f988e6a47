// Whole HTTP requests to the Lovense emulator's router (port 6010), fed from
// memory as one connection's bytes. Every answer carries "*" as its allowed
// origin, is one the emulator gives, and reads back from the wire; every
// intensity queued for the web app is a percent.
#include <cstddef>
#include <cstdint>

#include "http_exchange.hpp"
#include "lovense_queue.hpp"
#include "proxy/routers.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz_http::check;
  quiet_log();
  static const auto router = proxy::lovense_router();
  for (const auto& a : fuzz_http::exchange(*router, data, size)) {
    fuzz_http::check_wire(a);
    if (fuzz_http::is_refusal(a)) continue;
    fuzz_http::check_open_answer(a);
    if (a.response.status == 200 && a.request.method != "OPTIONS") check(nlohmann::json::accept(a.response.body));
  }
  check_lovense_queue();
  return 0;
}
