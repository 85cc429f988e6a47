/*
 * Builds a middleware that settles the allowed origin first, then either answers a preflight
 * without calling the next layer or awaits that layer and amends its response.
 */
#include "http/cors.hpp"

namespace http {

Middleware cors_layer(CorsSettings settings) {
  return [s = std::move(settings)](Request& request, const Next& next) -> asio::awaitable<Response> {
    // Stays empty for a missing or refused origin: the request still runs, only without the
    // allow-origin header.
    std::optional<std::string> allow_origin;
    if (!s.allow_origin) {
      allow_origin = "*";
    } else if (auto origin = request.headers.get("origin"); origin && s.allow_origin(*origin, request)) {
      allow_origin = std::string(*origin);
    }
    if (request.method == "OPTIONS") {
      Response r = Response::empty(200);
      if (allow_origin) r.headers.set("access-control-allow-origin", *allow_origin);
      r.headers.set("vary", s.vary);
      r.headers.set("access-control-allow-methods", s.allow_methods);
      r.headers.set("access-control-allow-headers", s.allow_headers);
      if (s.max_age) r.headers.set("access-control-max-age", *s.max_age);
      co_return r;
    }
    Response r = co_await next(request);
    // The inner response may carry its own vary, unlike the fresh preflight answer above.
    r.headers.add("vary", s.vary);
    if (allow_origin) r.headers.set("access-control-allow-origin", *allow_origin);
    co_return r;
  };
}

}  // namespace http
