#pragma once
// The road by which the game-facing servers (TCode, Handy) hand messages to
// the web app. The receiving end belongs to the game link
// (proxy_buttplug/game_link.cpp), which defines this function; a server
// includes only this header, never the game link itself.
#include <nlohmann/json.hpp>

namespace outbox {

// Hands one message to the web app over the current game link; without one it is dropped.
void to_web_app(const nlohmann::json& message);

}  // namespace outbox
