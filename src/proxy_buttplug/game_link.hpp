#pragma once
// The web app's game link: the WebSocket that "/game-link" hands over, and the
// one road by which the game-facing servers send messages to the web app.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>

#include "http/http.hpp"

namespace proxy_buttplug {

// Runs one game-link session on an upgraded WebSocket until the web app closes it.
boost::asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<http::WebSocket> ws);

// Queues one message, printed as compact JSON, for the web app on the current
// game link; dropped when no web app is connected. Never call it while
// holding the game link's state lock.
void forward_to_browser(const nlohmann::json& message);

}  // namespace proxy_buttplug
