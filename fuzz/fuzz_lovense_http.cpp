// Whole HTTP requests to the Lovense emulator's router (port 6010), fed from
// memory as one connection's bytes. Every answer carries "*" as its allowed
// origin, is one the emulator gives, and reads back from the wire; every
// intensity queued for the web app is a percent.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "http_exchange.hpp"
#include "proxy/lovense.hpp"
#include "proxy/routers.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz_http::check;
  quiet_log();
  static const auto router = proxy::lovense_router();
  for (const auto& a : fuzz_http::exchange(*router, data, size)) {
    fuzz_http::check_wire(a);
    if (fuzz_http::is_refusal(a)) continue;
    static const std::set<int> STATUSES{200, 400, 404, 405, 413};
    check(STATUSES.contains(a.response.status));
    check(a.response.headers.get("access-control-allow-origin") == "*");
    if (a.response.status == 200 && a.method != "OPTIONS") check(nlohmann::json::accept(a.response.body));
  }
  auto& pending = proxy::PENDING_LOVENSE();
  std::lock_guard lock(pending.mutex);
  check(pending.messages.size() <= proxy::PENDING_LIMIT);
  for (const auto& m : pending.messages) {
    const auto& n = m.at("intensity");
    check(n.is_number_integer() && n.get<std::int64_t>() >= 0 && n.get<std::int64_t>() <= 100);
  }
  return 0;
}
