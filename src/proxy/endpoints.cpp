// The bridge's own endpoints: pairing, health, local address, log access,
// settings, browser log lines and the game-link hand-over.
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "http/extract.hpp"
#include "debug_text.hpp"
#include "logger.hpp"
#include "platform/local_ip.hpp"
#include "proxy/handlers.hpp"
#include "proxy_buttplug/game_link.hpp"
#include "version.hpp"

namespace proxy {

namespace {

constexpr std::size_t DEBUG_LOG_LINES = 300;

// The answer to a setting kept in memory but not saved: the web app can tell
// the user that it will be lost at the next start.
http::Response not_saved(const std::string& write_error) {
  return http::Response::text(500, "could not save the setting: " + write_error);
}

}  // namespace

// The ordered type sends the keys as assigned, service first; the plain json type would sort them
// and begin with debug_logging.
boost::asio::awaitable<http::Response> healthz(http::Request&) {
  nlohmann::ordered_json reply;
  reply["service"] = "quillamore-helper";
  reply["version"] = app::VERSION;
  reply["lan_mode"] = config::lan_mode();
  reply["debug_logging"] = config::debug_logging_active();
  co_return http::Response::json_text(200, reply.dump());
}

// The origin check must stay ahead of the answer, which carries the token. A header that is
// missing or fails is_header_text leaves origin empty, and origin_allowed judges that like any
// other value. A refusal is logged with the origin passed through debug_text::snippet.
boost::asio::awaitable<http::Response> pair(http::Request& request) {
  std::string_view origin;
  if (auto header = request.headers.get("origin"); header && http::is_header_text(*header)) origin = *header;
  if (!origin_allowed(origin)) {
    logger::write_line("[pair] refused: origin " + debug_text::snippet(origin) + " not on the allowlist");
    co_return http::Response::text(403, "origin not allowed");
  }
  co_return http::Response::json(200, {{"token", config::token()}});
}

// Answers with loopback when no local address is found, so the ip field is there in either case;
// another device cannot reach the helper by that address.
boost::asio::awaitable<http::Response> localip(http::Request&) {
  std::string ip = platform::local_ipv4().value_or("127.0.0.1");
  co_return http::Response::json(200, {{"ip", ip}, {"lovensePort", app::LOVENSE_PORT}});
}

boost::asio::awaitable<http::Response> debug_log(http::Request&) {
  co_return http::Response::json(200, {{"lines", logger::recent(DEBUG_LOG_LINES)}});
}

// Refuses in steps: an unreadable body, then a record of the wrong shape, and only then is the
// setting touched. A success says restart_required even when the value was the same before.
boost::asio::awaitable<http::Response> set_lan_mode_handler(http::Request& request) {
  auto body = co_await http::json_body(request);
  if (!body) co_return std::move(*body.refusal);
  http::RecordReader record(*body.value, "struct LanModeBody", {"enabled"});
  auto enabled = record.boolean("enabled");
  // Must come before `enabled` is dereferenced, since a failed reading leaves no value to use.
  if (!record.ok()) co_return http::json_shape_refusal(record.error());
  std::string write_error;
  config::set_lan_mode(*enabled, &write_error);
  if (!write_error.empty()) co_return not_saved(write_error);
  co_return http::Response::json(200, {{"lan_mode", *enabled}, {"ok", true}, {"restart_required", true}});
}

// Follows the same steps as set_lan_mode_handler. The end time comes from config and is not
// computed here from the minutes; an `until` of 0 is answered as inactive, any other value as
// active.
boost::asio::awaitable<http::Response> set_debug_logging_handler(http::Request& request) {
  auto body = co_await http::json_body(request);
  if (!body) co_return std::move(*body.refusal);
  http::RecordReader record(*body.value, "struct DebugLoggingBody", {"minutes"});
  auto minutes = record.u64("minutes");
  if (!record.ok()) co_return http::json_shape_refusal(record.error());
  std::string write_error;
  std::uint64_t until = config::set_debug_logging(*minutes, &write_error);
  if (!write_error.empty()) co_return not_saved(write_error);
  co_return http::Response::json(200, {{"active", until != 0}, {"ok", true}, {"until", until}});
}

// The prefix tells the browser's lines from the helper's own in the shared log.
boost::asio::awaitable<http::Response> log_post(http::Request& request) {
  auto body = co_await http::text_body(request);
  if (!body) co_return std::move(*body.refusal);
  logger::write_line("[browser] " + *body.value);
  co_return http::Response::empty(204);
}

// The handshake is checked before anything is logged, so a refused request leaves no upgrade line
// here. The game-link handler is not run in this function; it is handed over inside the upgrade
// response.
boost::asio::awaitable<http::Response> game_link_ws(http::Request& request) {
  if (auto refusal = http::check_websocket_handshake(request)) co_return std::move(*refusal);
  logger::write_line("[game-link] browser ws upgrade from " + request.peer.to_string());
  co_return http::websocket_upgrade(proxy_buttplug::handle_game_link_browser_ws);
}

}  // namespace proxy
