/*
 * Gives each game's WebSocket connection a client id, an outgoing queue and a writer task, then
 * reads its frames, which are JSON arrays of messages, one message at a time. A message's single
 * key picks its handling: handshake and device list are answered from the shared state, and device
 * commands go on to the web app before they are acknowledged. Replies are addressed by client id
 * and go through the queue in that state, so they vanish quietly once the client is unregistered.
 * The state's mutex is not recursive, so code here releases it before calling a reply function.
 * When a connection ends, the client is unregistered first, and the last one out has every toy
 * stopped.
 */
#include "proxy_buttplug/server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <set>
#include <string_view>

#include "debug_text.hpp"
#include "logger.hpp"
#include "platform/runtime.hpp"
#include "proxy_buttplug/devices.hpp"
#include "proxy_buttplug/game_link.hpp"
#include "proxy_buttplug/state.hpp"
#include "version.hpp"

namespace proxy_buttplug {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Types passed to the web app without a look at their bodies. A type missing from this list, and
// not handled by name in process_game_message, is answered with an error.
constexpr std::array<std::string_view, 9> DEVICE_COMMANDS = {
    "VibrateCmd",     "ScalarCmd",      "LinearCmd",
    "RotateCmd",      "KiirooCmd",      "StopDeviceCmd",
    "StopAllDevices", "SingleMotorVibrateCmd", "FleshlightLaunchFW12Cmd"};
constexpr const char* FRAME_LINES_PREFIX = "[buttplug]";
// Characters of a malformed message shown in its line.
constexpr std::size_t MESSAGE_CHARS = 200;
constexpr std::array<std::string_view, 4> RAW_COMMANDS = {"RawReadCmd", "RawWriteCmd", "RawSubscribeCmd",
                                                          "RawUnsubscribeCmd"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view type) {
  return std::find(names.begin(), names.end(), type) != names.end();
}

// The message types each game client has sent while registered, so that the
// first of each type is logged once. A client's entry goes when it leaves.
struct FirstMessages {
  // Separate from the shared state's mutex; the code here never holds both at once.
  std::mutex mutex;
  std::map<std::uint64_t, std::set<std::string, std::less<>>> seen;
};

FirstMessages& LOGGED() {
  static FirstMessages* slot = new FirstMessages();
  return *slot;
}

// insert reports true only for a type new to this client, so a second "VibrateCmd" from the same
// game writes nothing.
void note_first_message(std::uint64_t client_id, const std::string& type, logger::LineBudget& lines) {
  auto& logged = LOGGED();
  std::lock_guard lock(logged.mutex);
  if (logged.seen[client_id].insert(type).second)
    lines.write("first message", [&] {
      return "[buttplug] game " + std::to_string(client_id) + " first " + debug_text::snippet(type);
    });
}

void forget_first_messages(std::uint64_t client_id) {
  auto& logged = LOGGED();
  std::lock_guard lock(logged.mutex);
  logged.seen.erase(client_id);
}

bool registered(std::uint64_t client_id) {
  auto& shared = STATE();
  std::lock_guard lock(shared.mutex);
  return shared.state.clients.contains(client_id);
}

// The push happens under the lock, so the sender cannot be erased between lookup and use. That is
// acceptable because a push never blocks.
void push_to_client(std::uint64_t client_id, std::string text) {
  auto& shared = STATE();
  std::lock_guard lock(shared.mutex);
  auto it = shared.state.clients.find(client_id);
  if (it != shared.state.clients.end()) it->second.push(std::move(text));
}

json ok_reply(std::uint64_t id) { return json::object({{"Ok", {{"Id", id}}}}); }

json error_reply(std::uint64_t id, std::string text) {
  json body = {{"ErrorCode", 1}, {"ErrorMessage", std::move(text)}, {"Id", id}};
  return json::object({{"Error", std::move(body)}});
}

// The program's version split at its points; a part missing or not a number is 0.
std::array<std::uint64_t, 3> version_numbers() {
  // "1.4.2" gives 1, 4, 2. "2.1-beta" gives 2, 0, 0: "1-beta" is not wholly a number, and the
  // third part is missing.
  std::array<std::uint64_t, 3> numbers{};
  std::string_view rest = app::VERSION;
  for (auto& n : numbers) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    n = (ec == std::errc() && end == part.data() + part.size() && !part.empty()) ? value : 0;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return numbers;
}

// Accepts incomplete requests: a missing name becomes "unknown", and a version that is missing or
// no plain integer becomes 0. Versions above 3 are capped, so a request for 4 is answered with 3.
void handshake(std::uint64_t client_id, std::uint64_t id, const json& body, logger::LineBudget& lines) {
  std::string name = "unknown";
  std::uint64_t version = 0;
  if (body.is_object()) {
    if (auto it = body.find("ClientName"); it != body.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = body.find("MessageVersion"); it != body.end())
      version = std::min<std::uint64_t>(non_negative_integer(*it).value_or(0), 3);
  }
  {
    auto& shared = STATE();
    std::lock_guard lock(shared.mutex);
    // Kept for device_list_reply, which builds the list for this version. A client that skips the
    // handshake has no entry and counts as version 3.
    shared.state.client_versions[client_id] = version;
  }
  lines.write("handshake", [&] {
    return "[buttplug] handshake with " + debug_text::snippet(name) + " (msgver requested: " + std::to_string(version) +
           ")";
  });
  reply_one(client_id, json::object({{"ServerInfo", build_server_info(id, version)}}));
}

void device_list_reply(std::uint64_t client_id, std::uint64_t id) {
  json devices;
  {
    // Registry and version are read in one lock section; the scope ends before reply_one, which
    // takes the same mutex.
    auto& shared = STATE();
    std::lock_guard lock(shared.mutex);
    devices = device_list(shared.state, client_version(shared.state, client_id));
  }
  json body = {{"Devices", std::move(devices)}, {"Id", id}};
  reply_one(client_id, json::object({{"DeviceList", std::move(body)}}));
}

}  // namespace

// Has the same shape as a forwarded game command, so the web app receives it like any other. Id 0
// marks it as belonging to no game's request.
json stop_all_devices() { return {{"cmd", "StopAllDevices"}, {"data", {{"Id", 0}}}, {"type", "buttplug-cmd"}}; }

// An empty object, an array, or an object with two keys is refused, since no single type could be
// read from it.
std::optional<std::pair<std::string, json>> split_envelope(const json& message) {
  if (!message.is_object() || message.size() != 1) return std::nullopt;
  auto it = message.begin();
  return std::make_pair(it.key(), it.value());
}

json build_server_info(std::uint64_t message_id, std::uint64_t version) {
  // The version the client negotiated: clients of version 2 and older refuse a
  // ServerInfo that names a newer one.
  json info = {{"Id", message_id},
               {"MaxPingTime", 0},
               {"MessageVersion", version},
               {"ServerName", "Quillamore"}};
  // Versions 0 and 1 also get the program's version as three numbers; versions 2 and 3 do not.
  if (version <= 1) {
    const auto numbers = version_numbers();
    info["MajorVersion"] = numbers[0];
    info["MinorVersion"] = numbers[1];
    info["BuildVersion"] = numbers[2];
  }
  return info;
}

// Even a single reply is wrapped in an array, because a protocol frame is always a list of
// messages.
void reply_one(std::uint64_t client_id, json reply) {
  push_to_client(client_id, print(json::array({std::move(reply)})));
}

void reply_many(std::uint64_t client_id, std::vector<json> replies) {
  json frame = json::array();
  for (auto& r : replies) frame.push_back(std::move(r));
  push_to_client(client_id, print(frame));
}

asio::awaitable<void> process_game_message(std::uint64_t client_id, const json& message) {
  logger::LineBudget lines(FRAME_LINES_PREFIX);
  co_await process_game_message(client_id, message, lines);
  lines.finish();
}

// The message and the budget are held by reference across a wait, so the caller must keep both
// alive until this has finished.
asio::awaitable<void> process_game_message(std::uint64_t client_id, const json& message, logger::LineBudget& lines) {
  auto envelope = split_envelope(message);
  if (!envelope) {
    lines.write("malformed message", [&] {
      return "[buttplug] malformed message: " + debug_text::shortened(print(message), MESSAGE_CHARS);
    });
    co_return;
  }
  const auto& [type, body] = *envelope;
  // Each reply repeats this id so that the game can match it to its request; a body without a
  // usable id is answered with 0.
  const std::uint64_t id = message_id(body);
  // Only registered clients: a game that outlived a stop gets no more lines.
  if (registered(client_id)) note_first_message(client_id, type, lines);

  if (type == "RequestServerInfo") {
    handshake(client_id, id, body, lines);
  } else if (type == "RequestDeviceList") {
    device_list_reply(client_id, id);
  } else if (type == "Ping" || type == "StopScanning") {
    reply_one(client_id, ok_reply(id));
  } else if (type == "StartScanning") {
    // No scan takes place, so the end is reported at once in the same frame, after the Ok.
    // ScanningFinished is an event rather than a reply, hence its Id 0.
    reply_many(client_id, {ok_reply(id), json::object({{"ScanningFinished", {{"Id", 0}}}})});
  } else if (one_of(DEVICE_COMMANDS, type)) {
    // Answered once the command is queued for the web app: a full game link
    // holds the game here, and its reader with it.
    const json command = {{"cmd", type}, {"data", body}, {"type", "buttplug-cmd"}};
    // The client may be unregistered during this wait; the Ok below is then dropped.
    co_await send_to_browser(command);
    reply_one(client_id, ok_reply(id));
  } else if (one_of(RAW_COMMANDS, type)) {
    reply_one(client_id, error_reply(id, "Raw GATT passthrough is not supported by Quillamore."));
  } else {
    lines.write("unsupported message",
                [&t = type] { return "[buttplug] unsupported message: " + debug_text::snippet(t); });
    reply_one(client_id, error_reply(id, "Message type " + type + " not supported by Quillamore"));
  }
}

asio::awaitable<void> handle_game_tcp(std::shared_ptr<http::TcpStream> stream) {
  auto accepted = co_await http::accept_websocket(std::move(stream));
  if (!accepted.socket) {
    logger::write_line("[buttplug] ws upgrade failed: " + accepted.error);
    co_return;
  }
  auto ws = std::move(accepted.socket);
  // The limit is read once per connection, so a later set_queue_limits does not touch this queue.
  auto queue = std::make_shared<OutgoingQueue>(ws->executor(), std::chrono::steady_clock::duration::zero(),
                                               queue_limits().game_client);
  auto& shared = STATE();
  std::uint64_t client_id = 0;
  {
    std::lock_guard lock(shared.mutex);
    // Ids are not reused, so a late reply for a departed game cannot reach a newer one.
    client_id = shared.state.next_client_id++;
    // The map holds the only sender, so erasing the entry also closes the queue.
    shared.state.clients.insert_or_assign(client_id, TextSender(queue));
  }
  // Started after registration, with its own shares of the socket and the queue.
  runtime::spawn(ws->executor(), run_writer(ws, queue), "buttplug writer");

  for (;;) {
    auto message = co_await ws->receive();
    if (!message || message->kind == http::WebSocket::Kind::Close) break;
    if (message->kind != http::WebSocket::Kind::Text) continue;
    auto frame = parse_message(message->data);
    // Text that is not a JSON array is skipped without a reply, and the connection stays open.
    if (!frame || !frame->is_array()) continue;
    // However many messages a frame holds, it makes a few lines of each kind.
    logger::LineBudget lines(FRAME_LINES_PREFIX);
    // Messages run strictly one after another, so replies leave in the order of the requests.
    for (const auto& m : *frame) {
      // A game that does not read its replies is read no further until it does.
      co_await queue->room();
      co_await process_game_message(client_id, m, lines);
    }
    lines.finish();
  }

  bool none_left = false;
  {
    std::lock_guard lock(shared.mutex);
    shared.state.clients.erase(client_id);
    shared.state.client_versions.erase(client_id);
    // Read in the same lock section as the erase: when two games leave together, only the second
    // finds the map empty, so the stop is neither missed nor doubled.
    none_left = shared.state.clients.empty();
  }
  // Erasing the sender only closed the queue; this also discards replies still waiting, which
  // nobody will read.
  queue->close_and_clear();
  ws->drop();
  // Never dropped to make room: it waits, the game's socket already closed.
  if (none_left) co_await send_to_browser(stop_all_devices());
  // Comes after the read loop, so this connection can no longer add an entry.
  forget_first_messages(client_id);
  logger::write_line("[buttplug] game client " + std::to_string(client_id) + " disconnected");
}

void on_game_connection(std::shared_ptr<http::TcpStream> stream) {
  logger::write_line("[buttplug] game client connecting from " + stream->peer().to_string());
  // Taken beforehand because the stream is moved within the spawn call, whose arguments are
  // evaluated in no fixed order.
  auto ex = stream->executor();
  runtime::spawn(ex, handle_game_tcp(std::move(stream)), "buttplug game client");
}

void forget_first_messages_for_tests() {
  auto& logged = LOGGED();
  std::lock_guard lock(logged.mutex);
  logged.seen.clear();
}

}  // namespace proxy_buttplug
