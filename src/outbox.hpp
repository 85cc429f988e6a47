#pragma once
// The road by which the game-facing servers (TCode, Handy) hand messages to
// the web app. The receiving end belongs to the game link
// (proxy_buttplug/game_link.cpp), which defines this function; a server
// includes only this header, never the game link itself.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace outbox {

// Hands one message to the web app over the current game link; without one
// it is dropped. It never waits: the message is queued even past the link's
// bound, so a server whose source a web app that does not read must slow
// down waits for room() first.
void to_web_app(const nlohmann::json& message);

// Waits until the current game link has room (at once without one).
boost::asio::awaitable<void> room();

}  // namespace outbox
