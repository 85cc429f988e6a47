#pragma once
#include <memory>

#include "http/http.hpp"

namespace proxy {

// The bridge router on 127.0.0.1:8765 with its four layers.
std::shared_ptr<const http::Router> bridge_router();
// The Lovense emulator's router on port 6010 with its layers and fallback.
std::shared_ptr<const http::Router> lovense_router();

}  // namespace proxy
