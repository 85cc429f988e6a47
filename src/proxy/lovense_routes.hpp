#pragma once
// The route handlers of the Lovense emulator's router (port 6010).
#include "http/http.hpp"

namespace proxy {

boost::asio::awaitable<http::Response> lovense_get_root(http::Request& request);
// GET "/GetToys" and "/GetToysName".
boost::asio::awaitable<http::Response> lovense_get_toys(http::Request& request);
boost::asio::awaitable<http::Response> lovense_path_vibrate(http::Request& request);
boost::asio::awaitable<http::Response> lovense_path_rotate(http::Request& request);
boost::asio::awaitable<http::Response> lovense_path_pump(http::Request& request);
boost::asio::awaitable<http::Response> lovense_path_stop(http::Request& request);
boost::asio::awaitable<http::Response> lovense_path_function(http::Request& request);
boost::asio::awaitable<http::Response> lovense_path_preset(http::Request& request);
// The POST command dispatcher of "/", "/command", "/GetToys" and "/Function".
boost::asio::awaitable<http::Response> lovense_post(http::Request& request);
// Every path outside the route table, any method: logged, 404.
boost::asio::awaitable<http::Response> lovense_fallback(http::Request& request);

}  // namespace proxy
