#include "proxy/handlers.hpp"

namespace proxy {

boost::asio::awaitable<http::Response> ws_or_html(http::Request&) { co_return http::Response::empty(404); }
boost::asio::awaitable<http::Response> scan_quest(http::Request&) { co_return http::Response::empty(404); }

}  // namespace proxy
