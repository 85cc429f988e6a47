#include "proxy/routers.hpp"

namespace proxy {

std::shared_ptr<const http::Router> lovense_router() { return std::make_shared<http::Router>(); }

}  // namespace proxy
