#pragma once
// The cross-origin layer, configured per server.
#include <functional>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace http {

struct CorsSettings {
  // Origins whose requests get "access-control-allow-origin" with the origin echoed.
  // Unset: every response gets "*".
  std::function<bool(std::string_view origin, const Request& request)> allow_origin;
  std::string allow_methods;  // e.g. "GET,POST,OPTIONS"
  std::string allow_headers;  // e.g. "authorization,content-type" or "*"
  std::optional<std::string> max_age;  // e.g. "600"
  std::string vary = "origin, access-control-request-method, access-control-request-headers";
};

// Answers every OPTIONS request itself (200, empty body, preflight headers);
// adds the origin and vary headers to every other response.
Middleware cors_layer(CorsSettings settings);

}  // namespace http
