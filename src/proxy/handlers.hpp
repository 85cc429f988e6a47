#pragma once
// The handlers of the bridge router (127.0.0.1:8765) and its layers.
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace proxy {

// Access control (access.cpp).
bool origin_allowed(std::string_view origin);
std::optional<std::string> urlencoding_decode(std::string_view raw);
boost::asio::awaitable<http::Response> require_token(http::Request& request, const http::Next& next);
boost::asio::awaitable<http::Response> add_pna_header(http::Request& request, const http::Next& next);

// Request log (request_log.cpp); both HTTP servers of the bridge core use it.
boost::asio::awaitable<http::Response> log_request_middleware(http::Request& request, const http::Next& next);
std::string redact_uri(std::string_view raw_query);
// The request's path and, when it has a query, "?" and the query with its token
// parts masked (and the token wherever else it stands), cut when very long.
std::string display_uri(const http::Request& request);
// The request's method as log lines show it, cut when very long.
std::string display_method(const http::Request& request);
std::string body_snippet(std::string_view body, std::size_t limit);

// Bridge endpoints (endpoints.cpp).
boost::asio::awaitable<http::Response> healthz(http::Request& request);
boost::asio::awaitable<http::Response> pair(http::Request& request);
boost::asio::awaitable<http::Response> localip(http::Request& request);
boost::asio::awaitable<http::Response> debug_log(http::Request& request);
boost::asio::awaitable<http::Response> set_lan_mode_handler(http::Request& request);
boost::asio::awaitable<http::Response> set_debug_logging_handler(http::Request& request);
boost::asio::awaitable<http::Response> log_post(http::Request& request);
boost::asio::awaitable<http::Response> game_link_ws(http::Request& request);

// Quest bridge and headset scan (quest.cpp).
boost::asio::awaitable<http::Response> ws_or_html(http::Request& request);
boost::asio::awaitable<http::Response> scan_quest(http::Request& request);

// The Lovense poll queue on the bridge (lovense_router.cpp).
boost::asio::awaitable<http::Response> lovense_poll(http::Request& request);

}  // namespace proxy
