// The request log's redaction. The input is cut at its first two line feeds
// into a query, a user agent and a body. The shown query keeps every part
// but masks each "token=" part; the body snippet is valid UTF-8 on one line;
// and a request carrying the pairing token in its query and its
// authorization field, logged with detailed logging on, never puts the
// token into the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config.hpp"
#include "debug_text.hpp"
#include "http/extract.hpp"
#include "logger.hpp"
#include "proxy/handlers.hpp"
#include "quiet_log.hpp"

namespace {

constexpr std::string_view SECRET = "Zq7secretPairingToken";

void check(bool ok) {
  if (!ok) std::abort();
}

boost::asio::awaitable<http::Response> answer_ok(http::Request&) { co_return http::Response::empty(204); }

boost::asio::awaitable<void> log_one(http::Request& request) {
  const http::Next next = answer_ok;
  co_await proxy::log_request_middleware(request, next);
}

std::string_view take_line(std::string_view& rest) {
  auto end = rest.find('\n');
  auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet_log();
  static const bool detailed = (config::set_debug_logging(120), true);
  (void)detailed;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view query = take_line(rest);
  const std::string_view agent = take_line(rest);
  const std::string_view body = rest;

  const std::string shown = proxy::redact_uri(query);
  const auto in = http::split(query, '&');
  const auto out = http::split(shown, '&');
  check(in.size() == out.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    check(out[i] == (in[i].starts_with("token=") ? std::string_view("token=REDACTED") : in[i]));

  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{512}}) {
    const std::string snippet = proxy::body_snippet(body, limit);
    check(!http::utf8_error(snippet));
    check(snippet.find('\n') == std::string::npos);
    check(body.empty() ? snippet.empty() : snippet.size() >= 2 && snippet.front() == '"' && snippet.back() == '"');
  }

  if (std::string_view(reinterpret_cast<const char*>(data), size).find(SECRET) != std::string_view::npos) return 0;
  http::Request request;
  request.method = "POST";
  request.path = "/log";
  request.query = std::string(query) + "&token=" + std::string(SECRET);
  request.target = request.path + "?" + *request.query;
  request.headers.add("authorization", "Bearer " + std::string(SECRET));
  request.headers.add("user-agent", std::string(agent));
  request.set_body(std::string(body));
  request.peer = {.address = "127.0.0.1", .port = 50000, .v6 = false};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, log_one(request), boost::asio::detached);
  io.run();
  for (const auto& line : logger::recent(4)) {
    check(line.find(SECRET) == std::string::npos);
    // Whatever the request held, each of its lines is one line of bounded size.
    check(!debug_text::has_controls(line));
    check(line.size() <= logger::MESSAGE_LIMIT + 16);
  }
  return 0;
}
