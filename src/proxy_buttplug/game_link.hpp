#pragma once
// The web app's game link: the WebSocket that "/game-link" hands over, over
// which the web app registers its toys and switches the game-facing servers,
// and the one road by which those servers send messages to the web app.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace proxy_buttplug {

// Runs one game-link session on an upgraded WebSocket until the web app closes it.
// The newest session is the current one; an older one is still read.
boost::asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<http::WebSocket> ws);

// Handles one message from the web app; its answer, if any, is queued when this returns.
boost::asio::awaitable<void> handle_browser_msg(const nlohmann::json& message);

// The message's "type" when it is an object with a string "type", else "".
std::string browser_msg_type(const nlohmann::json& message);
// The message's "port" cut to 16 bits when it is a JSON integer of 0 or more, else the fallback.
std::uint16_t browser_port(const nlohmann::json& message, std::uint16_t fallback);

// Queues one message, printed as compact JSON, for the web app on the current
// game link; dropped when no web app is connected. Never call it while
// holding the game link's state lock. It queues at once, even past the
// link's bound: for messages that must neither wait nor be lost (stops, the
// answers to the web app's own messages). Sources that a web app which does
// not read must slow down use send_to_browser or browser_room.
void forward_to_browser(const nlohmann::json& message);

// The same once the current game link has room for the message; waits
// meanwhile (a game's reader, a request). A link replaced while the message
// waits hands it to the newer one; without a link it is dropped.
boost::asio::awaitable<void> send_to_browser(const nlohmann::json& message);

// Waits until the current game link has room (at once without a link). For a
// source that then queues a few small messages with forward_to_browser.
boost::asio::awaitable<void> browser_room();

// Starts the Buttplug server on the port (127.0.0.1, or 0.0.0.0 in LAN mode);
// nothing on success, else "port_in_use: ..." with the system's error. The
// port already served is kept as it is.
boost::asio::awaitable<std::optional<std::string>> enable_server_internal(std::uint16_t port);
// Stops the Buttplug server: its port is free when this returns; games
// already connected stay connected but get no more replies.
boost::asio::awaitable<void> disable_server_internal();

}  // namespace proxy_buttplug
