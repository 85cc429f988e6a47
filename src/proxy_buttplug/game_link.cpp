#include "proxy_buttplug/game_link.hpp"

#include "debug_text.hpp"
#include "game_server.hpp"
#include "logger.hpp"
#include "outbox.hpp"
#include "platform/runtime.hpp"
#include "proxy_buttplug/devices.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_buttplug/state.hpp"
#include "proxy_handy_emu.hpp"
#include "proxy_tcode.hpp"

namespace proxy_buttplug {

using nlohmann::json;

namespace {

// These ports apply when an enable message carries no usable port of its own.
constexpr std::uint16_t BUTTPLUG_DEFAULT_PORT = 12345;
constexpr std::uint16_t TCODE_DEFAULT_PORT = 12500;
constexpr std::uint16_t HANDY_DEFAULT_PORT = 8090;

// The answer to an enable: "error" is null on success.
json enabled_status(const char* type, std::uint16_t port, const std::optional<std::string>& error) {
  // The requested port is repeated even on failure: a failed enable on 12345 reports listening
  // false, port 12345 and the error text.
  return {{"error", error ? json(*error) : json(nullptr)}, {"listening", !error}, {"port", port}, {"type", type}};
}

json disabled_status(const char* type) { return {{"listening", false}, {"port", 0}, {"type", type}}; }

}  // namespace

// Anything without a string "type" gives an empty string, which matches no command and ends in the
// unknown-type log line.
std::string browser_msg_type(const json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("type");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the low 16 bits of a number are kept, so 70000 becomes 4464. A missing port, or one that
// non_negative_integer turns down, gives the fallback.
std::uint16_t browser_port(const json& message, std::uint16_t fallback) {
  if (!message.is_object()) return fallback;
  auto it = message.find("port");
  if (it == message.end()) return fallback;
  auto port = non_negative_integer(*it);
  return port ? static_cast<std::uint16_t>(*port & 0xFFFF) : fallback;
}

// Without a connected browser the message is dropped. The text is made before locking to keep the
// time under the mutex short.
void forward_to_browser(const json& message) {
  std::string text = print(message);
  auto& shared = STATE();
  std::lock_guard lock(shared.mutex);
  if (shared.state.browser_tx) shared.state.browser_tx->push(std::move(text));
}

namespace {

std::shared_ptr<OutgoingQueue> current_link_queue() {
  auto& shared = STATE();
  std::lock_guard lock(shared.mutex);
  return shared.state.browser_tx ? shared.state.browser_tx->queue() : nullptr;
}

}  // namespace

boost::asio::awaitable<void> send_to_browser(const json& message) {
  for (auto queue = current_link_queue(); queue;) {
    std::string text = print(message);
    if (co_await queue->push_when_room(std::move(text))) co_return;
    // The link closed while the message waited: it goes to the one that
    // replaced it, if any.
    auto now = current_link_queue();
    if (now == queue) co_return;
    queue = std::move(now);
  }
}

boost::asio::awaitable<void> browser_room() {
  if (auto queue = current_link_queue()) co_await queue->room();
}

boost::asio::awaitable<std::optional<std::string>> enable_server_internal(std::uint16_t port) {
  if (game_server::serves(STATE(), port)) co_return std::nullopt;
  co_await disable_server_internal();

  auto started = game_server::Listener::start(port, {"[buttplug]", http::PastCap::close, on_game_connection});
  if (!started.listener) co_return started.error;
  std::shared_ptr<game_server::Listener> displaced;
  {
    auto& shared = STATE();
    std::lock_guard lock(shared.mutex);
    // Two game links may switch the server at once: the later start wins and
    // the listener it displaces is stopped, so no server is left unstoppable.
    displaced = std::exchange(shared.state.server_task, std::move(started.listener));
    shared.state.port = port;
    shared.state.running = true;
  }
  if (displaced) displaced->stop();
  co_return std::nullopt;
}

boost::asio::awaitable<void> disable_server_internal() {
  auto& shared = STATE();
  std::shared_ptr<game_server::Listener> listener;
  {
    std::lock_guard lock(shared.mutex);
    shared.state.running = false;
    // Dropping the senders ends each client's writer once its queue is drained;
    // the connections themselves stay open.
    shared.state.clients.clear();
    listener = std::move(shared.state.server_task);
  }
  if (!listener) co_return;
  listener->stop();
  logger::write_line("[buttplug] server stopped");
  forward_to_browser(stop_all_devices());
}

boost::asio::awaitable<void> handle_browser_msg(const json& message) {
  const std::string type = browser_msg_type(message);
  if (type == "enable") {
    const auto port = browser_port(message, BUTTPLUG_DEFAULT_PORT);
    const auto error = co_await enable_server_internal(port);
    forward_to_browser(enabled_status("server-status", port, error));
  } else if (type == "disable") {
    co_await disable_server_internal();
    forward_to_browser(disabled_status("server-status"));
  } else if (type == "toy-added") {
    auto key = message.find("backend_key");
    auto descriptor = message.find("descriptor");
    register_device(key != message.end() && key->is_string() ? key->get<std::string>() : std::string(),
                    descriptor != message.end() ? *descriptor : json::object());
  } else if (type == "toy-removed") {
    auto key = message.find("backend_key");
    if (key != message.end() && key->is_string()) unregister_device_by_key(key->get_ref<const std::string&>());
  } else if (type == "tcode-enable") {
    const auto port = browser_port(message, TCODE_DEFAULT_PORT);
    forward_to_browser(enabled_status("tcode-status", port, proxy_tcode::enable(port)));
  } else if (type == "tcode-disable") {
    proxy_tcode::disable();
    forward_to_browser(disabled_status("tcode-status"));
  } else if (type == "handy-emu-enable") {
    const auto port = browser_port(message, HANDY_DEFAULT_PORT);
    forward_to_browser(enabled_status("handy-emu-status", port, proxy_handy_emu::enable(port)));
  } else if (type == "handy-emu-disable") {
    proxy_handy_emu::disable();
    forward_to_browser(disabled_status("handy-emu-status"));
  } else {
    logger::write_line("[buttplug] unknown browser msg type: " + debug_text::snippet(type));
  }
}

boost::asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<http::WebSocket> ws) {
  auto queue = std::make_shared<OutgoingQueue>(ws->executor(), std::chrono::steady_clock::duration::zero(),
                                               queue_limits().game_link);
  auto& shared = STATE();
  std::uint64_t bridge = 0;
  {
    std::lock_guard lock(shared.mutex);
    bridge = ++shared.state.generation;
    // Replacing the older connection's sender closes its queue; its socket stays open.
    shared.state.browser_tx = TextSender(queue);
  }
  logger::write_line("[buttplug] browser /game-link connected (bridge " + std::to_string(bridge) + ")");
  runtime::spawn(ws->executor(), run_writer(ws, queue), "game-link writer");

  for (;;) {
    auto message = co_await ws->receive();
    if (!message || message->kind == http::WebSocket::Kind::Close) break;
    if (message->kind != http::WebSocket::Kind::Text) continue;
    // A web app that does not read its answers is read no further until it does.
    co_await browser_room();
    if (auto value = parse_message(message->data)) co_await handle_browser_msg(*value);
  }

  bool current = false;
  {
    std::lock_guard lock(shared.mutex);
    current = shared.state.generation == bridge;
  }
  if (current) {
    logger::write_line("[buttplug] browser /game-link disconnected, shutting server down");
    co_await disable_server_internal();
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    if (s.generation == bridge) {
      s.browser_tx.reset();
      s.devices.clear();
      s.next_device_index = 0;
    }
  } else {
    logger::write_line("[buttplug] stale /game-link bridge " + std::to_string(bridge) +
                       " closed, newer one still active");
  }
  // What is still queued for this connection is lost with it.
  queue->close_and_clear();
  ws->drop();
}

}  // namespace proxy_buttplug

// The game link is the receiving end of the game-facing servers' outbox.
void outbox::to_web_app(const nlohmann::json& message) { proxy_buttplug::forward_to_browser(message); }
boost::asio::awaitable<void> outbox::room() { co_await proxy_buttplug::browser_room(); }
