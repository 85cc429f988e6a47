// Requests to the Handy emulator, fed to its router from memory: the first
// line is the method and the target, the rest the body. Whatever arrives, the
// answer is one the emulator gives, the state stays within its ranges, and
// every message for the web app is a well-formed "handy-cmd".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "proxy_handy_emu.hpp"
#include "quiet_log.hpp"

namespace {

// Counts the sink calls made for one input; it is set back to zero before each request and read
// once the router has finished.
int MESSAGES = 0;

void check_message(const nlohmann::json& m) {
  ++MESSAGES;
  if (m == proxy_handy_emu::stop_message()) return;
  for (const char* key : {"slide_max", "slide_min", "value"}) {
    const auto& v = m.at(key);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 100) std::abort();
  }
  // Five keys are the three levels checked above plus "kind" and "type", so an additional key
  // aborts too.
  if (m.at("kind") != "velocity" || m.at("type") != "handy-cmd" || m.size() != 5) std::abort();
}

// Holds references across suspension, so the router, request and response must outlive io.run().
// The result goes out through `out` because the detached spawn discards return values.
boost::asio::awaitable<void> answer(const http::Router& router, http::Request& request, http::Response& out) {
  out = co_await router.handle(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet_log();
  // The comma operator installs the sink before the router is built, once per process. The
  // emulator state is not reset here between inputs.
  static const auto router = (proxy_handy_emu::set_message_sink(&check_message), proxy_handy_emu::handy_router());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line_end = input.find('\n');
  std::string_view head = input.substr(0, line_end);
  // For "PUT /x?a=1\n{}" the method is "PUT", the path "/x", the query "a=1" and the body "{}".
  // Without a newline the whole input is the head and the body is empty.
  std::string_view body = line_end == std::string_view::npos ? std::string_view{} : input.substr(line_end + 1);
  auto space = head.find(' ');
  if (space == std::string_view::npos) return 0;

  http::Request request;
  request.method = std::string(head.substr(0, space));
  request.target = std::string(head.substr(space + 1));
  auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  // A target ending in "?" gets an empty query, while one without "?" leaves it unset.
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  request.set_body(std::string(body));

  MESSAGES = 0;
  http::Response response;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, answer(*router, request, response), boost::asio::detached);
  io.run();

  static const std::set<int> STATUSES{200, 400, 404, 405, 413};
  if (!STATUSES.contains(response.status)) std::abort();
  if (response.headers.get("access-control-allow-origin") != "*") std::abort();
  // The inequality makes this an exact match: the field must be present on a 200 to anything but
  // OPTIONS, and absent otherwise.
  if (response.headers.has("cache-control") != (response.status == 200 && request.method != "OPTIONS")) std::abort();
  if (response.status == 200 && request.method != "OPTIONS" && request.method != "HEAD" &&
      !nlohmann::json::accept(response.body))
    std::abort();
  if (MESSAGES > 1) std::abort();

  auto& slot = proxy_handy_emu::STATE();
  std::lock_guard lock(slot.mutex);
  const auto& s = slot.state;
  if (s.velocity > 100 || s.slide_min > 100 || s.slide_max > 100) std::abort();
  // The path excludes the query, so "?..." variants are covered as well. Zero messages passes the
  // limit above but aborts here.
  if (request.method == "PUT" && request.path == "/api/v2/hamp/velocity" && response.status == 200 &&
      (!s.hamp_active || MESSAGES != 1))
    std::abort();
  return 0;
}
