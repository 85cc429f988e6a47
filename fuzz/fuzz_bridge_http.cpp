// Whole HTTP requests to the bridge router (127.0.0.1:8765), fed from memory
// as one connection's bytes, with a known pairing token (the seeds carry it).
// Every answer carries the private-network field and reads back from the
// wire; without the token nothing but a preflight, "/pair" and "/healthz" is
// answered with anything but 401; a token given only as a credential never
// reaches the log. The headset scan (it probes the LAN) and
// the serial routes (they open devices) are kept out; their readers have
// targets of their own.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "http/extract.hpp"
#include "http_exchange.hpp"
#include "logger.hpp"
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

// Whether the token reaches the router anywhere but as a credential: a query
// part "token=..." or an authorization field "Bearer ...". Only there may a
// request carry it without its showing up in the log.
bool token_outside_credentials(const http::MemoryAnswer& a) {
  const auto& r = a.request;
  auto holds = [](std::string_view text) { return text.find(TOKEN) != std::string_view::npos; };
  if (holds(r.method) || holds(r.path) || holds(a.body)) return true;
  if (r.query)
    for (auto part : http::split(*r.query, '&'))
      if (!part.starts_with("token=") && holds(part)) return true;
  for (const auto& h : r.headers.all()) {
    const bool bearer = boost::beast::iequals(h.name, "authorization") && h.value.starts_with("Bearer ");
    if (!bearer && (holds(h.name) || holds(h.value))) return true;
  }
  return false;
}

// The lines logged since the mark, or nothing when the mark has left the ring.
std::optional<std::vector<std::string>> lines_since(const std::string& mark) {
  auto lines = logger::recent(500);
  for (std::size_t i = lines.size(); i-- > 0;)
    if (lines[i].ends_with(mark)) return std::vector<std::string>(lines.begin() + i + 1, lines.end());
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz_http::check;
  quiet_log();
  static const auto router = (configure(), gated_bridge());
  static std::uint64_t inputs = 0;
  const std::string mark = "[fuzz] input " + std::to_string(++inputs);
  logger::write_line(mark);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A query part "token=" may spell the token in percent escapes.
  const bool may_hold_token =
      input.find(TOKEN) != std::string_view::npos || input.find("token=") != std::string_view::npos;
  bool token_given_elsewhere = false;
  for (const auto& a : fuzz_http::exchange(*router, data, size)) {
    fuzz_http::check_wire(a);
    if (fuzz_http::is_refusal(a)) continue;
    token_given_elsewhere = token_given_elsewhere || token_outside_credentials(a);
    const std::string_view path = a.request.path;
    if (path == "/scan" || path.starts_with("/tcode/")) continue;
    check(a.response.headers.get("access-control-allow-private-network") == "true");
    if (!may_hold_token && a.request.method != "OPTIONS" && path != "/pair" && path != "/healthz")
      check(a.response.status == 401);
  }
  if (!token_given_elsewhere)
    if (auto lines = lines_since(mark))
      for (const auto& line : *lines) check(line.find(TOKEN) == std::string::npos);
  return 0;
}
