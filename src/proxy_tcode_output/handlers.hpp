#pragma once
// The bridge's serial TCode routes.
#include "http/http.hpp"

namespace proxy_tcode_output {

// GET "/tcode/ports"
boost::asio::awaitable<http::Response> list_ports(http::Request& request);
// POST "/tcode/connect"
boost::asio::awaitable<http::Response> connect_port(http::Request& request);
// POST "/tcode/disconnect"
boost::asio::awaitable<http::Response> disconnect_port(http::Request& request);
// POST "/tcode/write"
boost::asio::awaitable<http::Response> write_port(http::Request& request);
// GET "/tcode/write"
boost::asio::awaitable<http::Response> write_port_query(http::Request& request);

}  // namespace proxy_tcode_output
