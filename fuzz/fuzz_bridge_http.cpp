// Whole HTTP requests to the bridge router (127.0.0.1:8765), fed from memory
// as one connection's bytes, with a known pairing token (the seeds carry it).
// Every answer carries the private-network field and reads back from the
// wire; without the token nothing but a preflight, "/pair" and "/healthz" is
// answered with anything but 401. The headset scan (it probes the LAN) and
// the serial routes (they open devices) are kept out; their readers have
// targets of their own.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "config.hpp"
#include "http_exchange.hpp"
#include "proxy/routers.hpp"
#include "quiet_log.hpp"

namespace {

constexpr std::string_view TOKEN = "fuzz-pairing-token";

// The bridge router behind a gate that turns away the routes that reach
// outside the process.
std::shared_ptr<const http::Router> gated_bridge() {
  auto inner = proxy::bridge_router();
  auto router = std::make_shared<http::Router>();
  router->fallback([inner](http::Request& request) -> boost::asio::awaitable<http::Response> {
    if (request.path == "/scan" || request.path.starts_with("/tcode/")) co_return http::Response::empty(404);
    co_return co_await inner->handle(request);
  });
  return router;
}

void configure() {
  char folder[] = "/tmp/quillamore-fuzz-XXXXXX";
  if (!::mkdtemp(folder)) std::abort();
  static std::filesystem::path made = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  config::HelperConfig cfg{.token = std::string(TOKEN)};
  if (config::write_to_disk(made / "helper-config.json", cfg)) std::abort();
  config::init(made);
  if (config::token() != TOKEN) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz_http::check;
  quiet_log();
  static const auto router = (configure(), gated_bridge());
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A query part "token=" may spell the token in percent escapes.
  const bool may_hold_token = input.find(TOKEN) != std::string_view::npos || input.find("token=") != std::string_view::npos;
  for (const auto& a : fuzz_http::exchange(*router, data, size)) {
    fuzz_http::check_wire(a);
    if (fuzz_http::is_refusal(a)) continue;
    const auto path = fuzz_http::path_of(a);
    if (path == "/scan" || path.starts_with("/tcode/")) continue;
    check(a.response.headers.get("access-control-allow-private-network") == "true");
    if (!may_hold_token && a.method != "OPTIONS" && path != "/pair" && path != "/healthz")
      check(a.response.status == 401);
  }
  return 0;
}
