#pragma once
// The web app's game link: the WebSocket that "/game-link" hands over.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/http.hpp"

namespace proxy_buttplug {

// Runs one game-link session on an upgraded WebSocket until the web app closes it.
boost::asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<http::WebSocket> ws);

}  // namespace proxy_buttplug
