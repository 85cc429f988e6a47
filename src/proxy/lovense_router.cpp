// The Lovense emulator's HTTP router and the bridge's poll route. The handlers
// only read the query or body and hand them to the route logic in lovense.cpp;
// those that may send an intensity first wait while the live session's queue
// is full, so a web app that does not read slows the games down.
#include "http/cors.hpp"
#include "http/extract.hpp"
#include "logger.hpp"
#include "proxy/handlers.hpp"
#include "proxy/lovense.hpp"
#include "proxy/lovense_routes.hpp"
#include "proxy/routers.hpp"

namespace proxy {

namespace {

// Bytes of the body shown in the line of an unmatched request.
constexpr std::size_t UNMATCHED_SNIPPET_LIMIT = 256;

// A request without a query gives an empty map, which the route logic reads as level 0 or as an
// empty action.
QueryMap query_map(const http::Request& request) {
  return request.query ? http::form_map(*request.query) : QueryMap{};
}

// The two constant replies go out as the texts serialised once.
http::Response ok_json(const nlohmann::json& value) {
  if (&value == &ok_reply()) return http::Response::json_text(200, ok_reply_text());
  if (&value == &lovense_toys_payload()) return http::Response::json_text(200, lovense_toys_text());
  return http::Response::json(200, value);
}

}  // namespace

boost::asio::awaitable<http::Response> lovense_get_root(http::Request&) { co_return ok_json(lovense_root_route()); }

boost::asio::awaitable<http::Response> lovense_get_toys(http::Request&) { co_return ok_json(lovense_toys_route()); }

boost::asio::awaitable<http::Response> lovense_path_vibrate(http::Request& request) {
  co_await lovense_room();
  co_return ok_json(lovense_level_route("Vibrate", query_map(request)));
}

boost::asio::awaitable<http::Response> lovense_path_rotate(http::Request& request) {
  co_await lovense_room();
  co_return ok_json(lovense_level_route("Rotate", query_map(request)));
}

boost::asio::awaitable<http::Response> lovense_path_pump(http::Request& request) {
  co_await lovense_room();
  co_return ok_json(lovense_level_route("Pump", query_map(request)));
}

boost::asio::awaitable<http::Response> lovense_path_stop(http::Request&) {
  co_await lovense_room();
  co_return ok_json(lovense_stop_route());
}

boost::asio::awaitable<http::Response> lovense_path_function(http::Request& request) {
  co_await lovense_room();
  co_return ok_json(lovense_function_route(query_map(request)));
}

boost::asio::awaitable<http::Response> lovense_path_preset(http::Request& request) {
  co_return ok_json(lovense_preset_route(query_map(request)));
}

boost::asio::awaitable<http::Response> lovense_post(http::Request& request) {
  auto body = co_await http::text_body(request);
  if (!body) co_return std::move(*body.refusal);
  co_await lovense_room();
  co_return ok_json(lovense_command(*body.value));
}

boost::asio::awaitable<http::Response> lovense_fallback(http::Request& request) {
  auto body = co_await http::bytes_body(request);
  if (!body) co_return std::move(*body.refusal);
  logger::write_line("[lovense] UNMATCHED " + display_method(request) + " " + display_uri(request) +
                     " body=" + body_snippet(*body.value, UNMATCHED_SNIPPET_LIMIT));
  co_return http::Response::text(404, "not handled by Quillamore Helper Lovense emulator");
}

std::shared_ptr<const http::Router> lovense_router() {
  // Games call from any origin: no allow_origin test, so every answer gets "*".
  http::CorsSettings cors;
  cors.allow_methods = "GET,POST,OPTIONS";
  cors.allow_headers = std::string("*");  // a string, not a literal: g++ 12 warns about that form (-Wrestrict)

  auto router = std::make_shared<http::Router>();
  router->layer(http::cors_layer(std::move(cors)))
      .layer(log_request_middleware)
      .route("/", "GET", lovense_get_root)
      .route("/", "POST", lovense_post)
      .route("/command", "POST", lovense_post)
      .route("/GetToys", "GET", lovense_get_toys)
      .route("/GetToys", "POST", lovense_post)
      .route("/GetToysName", "GET", lovense_get_toys)
      .route("/Vibrate", "GET", lovense_path_vibrate)
      .route("/Rotate", "GET", lovense_path_rotate)
      .route("/Pump", "GET", lovense_path_pump)
      .route("/Stop", "GET", lovense_path_stop)
      .route("/Function", "GET", lovense_path_function)
      .route("/Function", "POST", lovense_post)
      .route("/Preset", "GET", lovense_path_preset)
      .fallback(lovense_fallback);
  return router;
}

// Although reached by GET, this changes state: each call empties the queue, so commands handed to
// one poll are not offered to the next.
boost::asio::awaitable<http::Response> lovense_poll(http::Request&) { co_return ok_json(lovense_poll_reply()); }

}  // namespace proxy
