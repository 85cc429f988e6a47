#include "proxy_buttplug/game_link.hpp"

namespace proxy_buttplug {

// The session keeps the socket open and reads until the peer closes; messages
// are not acted on yet.
boost::asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<http::WebSocket> ws) {
  for (;;) {
    auto message = co_await ws->receive();
    if (!message || message->kind == http::WebSocket::Kind::Close) co_return;
  }
}

// No game link is ever current yet, so every message is dropped.
void forward_to_browser(const nlohmann::json&) {}

}  // namespace proxy_buttplug
