// The bridge router on 127.0.0.1:8765: its routes and its four layers.
#include "http/cors.hpp"
#include "proxy/handlers.hpp"
#include "proxy/routers.hpp"
#include "proxy_tcode_output/handlers.hpp"

namespace proxy {

namespace {

// An origin must be valid header text and on the allowlist. The answer differs by origin and by
// the preflight's request headers, so vary names them to keep caches from mixing answers. Browsers
// may reuse a preflight answer for 600 seconds.
http::CorsSettings bridge_cors() {
  return {
      .allow_origin = [](std::string_view origin,
                         const http::Request&) { return http::is_header_text(origin) && origin_allowed(origin); },
      .allow_methods = "GET,POST,OPTIONS",
      .allow_headers = "authorization,content-type",
      .max_age = "600",
      .vary = "origin, access-control-request-method, access-control-request-headers",
  };
}

}  // namespace

// Preflights carry no authorization header, so require_token placed outside the CORS layer would
// refuse them. A route added here needs the token unless require_token lets its path through. The
// method is part of the match: "/tcode/write" has one handler for POST and another for GET.
std::shared_ptr<const http::Router> bridge_router() {
  auto router = std::make_shared<http::Router>();
  // Outermost first: the private-network header is on every answer, preflights
  // are answered before the log and the token check.
  router->layer(add_pna_header)
      .layer(http::cors_layer(bridge_cors()))
      .layer(log_request_middleware)
      .layer(require_token)
      .route("/healthz", "GET", healthz)
      .route("/pair", "GET", pair)
      .route("/lan-mode", "POST", set_lan_mode_handler)
      .route("/debug-logging", "POST", set_debug_logging_handler)
      .route("/localip", "GET", localip)
      .route("/scan", "GET", scan_quest)
      .route("/lovense-poll", "GET", lovense_poll)
      .route("/debug-log", "GET", debug_log)
      .route("/log", "POST", log_post)
      .route("/game-link", "GET", game_link_ws)
      .route("/tcode/ports", "GET", proxy_tcode_output::list_ports)
      .route("/tcode/connect", "POST", proxy_tcode_output::connect_port)
      .route("/tcode/disconnect", "POST", proxy_tcode_output::disconnect_port)
      .route("/tcode/write", "POST", proxy_tcode_output::write_port)
      .route("/tcode/write", "GET", proxy_tcode_output::write_port_query)
      .any("/", ws_or_html);
  // Handed out as const, so routes and layers are settled before anyone shares it.
  return router;
}

}  // namespace proxy
