#pragma once
// The Buttplug-protocol WebSocket server for games: it answers the handshake,
// the device list and scanning from the device registry and hands every
// device command, unchanged, to the web app.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "logger.hpp"

namespace proxy_buttplug {

// Takes one accepted game connection: logs it and runs it in a task of its own.
void on_game_connection(std::shared_ptr<http::TcpStream> stream);
// One game connection, from the WebSocket handshake to its end.
boost::asio::awaitable<void> handle_game_tcp(std::shared_ptr<http::TcpStream> stream);

// Handles one message of a frame from a game client; its reply, if any, is
// queued when this returns. A device command waits for room on the game link
// before it is queued there and answered.
boost::asio::awaitable<void> process_game_message(std::uint64_t client_id, const nlohmann::json& message);
// The same for one message of a longer frame, whose lines share one budget.
boost::asio::awaitable<void> process_game_message(std::uint64_t client_id, const nlohmann::json& message,
                                                  logger::LineBudget& lines);

// The message's type and a copy of its body, when it is an object with exactly one key.
std::optional<std::pair<std::string, nlohmann::json>> split_envelope(const nlohmann::json& message);

// The ServerInfo body for a client of that (capped) message version.
nlohmann::json build_server_info(std::uint64_t message_id, std::uint64_t version);

// Queue one reply, or several in one frame, for the client; dropped when it is
// no longer registered.
void reply_one(std::uint64_t client_id, nlohmann::json reply);
void reply_many(std::uint64_t client_id, std::vector<nlohmann::json> replies);

// The "buttplug-cmd" message that stops every toy, sent on a server stop and
// when the last registered game leaves.
nlohmann::json stop_all_devices();

// Forgets every logged first message (tests).
void forget_first_messages_for_tests();

}  // namespace proxy_buttplug
