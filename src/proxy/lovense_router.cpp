#include "proxy/handlers.hpp"
#include "proxy/routers.hpp"

namespace proxy {

std::shared_ptr<const http::Router> lovense_router() { return std::make_shared<http::Router>(); }

boost::asio::awaitable<http::Response> lovense_poll(http::Request&) { co_return http::Response::empty(404); }

}  // namespace proxy
