#pragma once
// The game link's and the Buttplug server's shared state: the current game
// link, the registered game clients with their message versions, the device
// registry and the server's listener, all behind one lock.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "platform/mailbox.hpp"

namespace game_server {
class Listener;
}

namespace proxy_buttplug {

// Texts waiting for one connection's writer task, bounded in bytes.
using OutgoingQueue = platform::Mailbox<std::string>;

// The bytes an outgoing queue holds before its sources wait: the game link's
// (every game's commands and every server's messages for the web app), and
// each game client's replies. A few MiB each: far more than a web app or a
// game that reads ever lets pile up, little beside the process's footprint.
struct QueueLimits {
  std::size_t game_link = 4 * http::MiB;
  std::size_t game_client = 2 * http::MiB;
};
QueueLimits queue_limits();
// Applies to queues made afterwards (tests lower them).
void set_queue_limits(const QueueLimits& limits);

// The one sending end of an outgoing queue. Dropping it closes the queue: the
// writer still sends what was queued before, then ends.
class TextSender {
 public:
  explicit TextSender(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {}
  TextSender(TextSender&& other) noexcept = default;
  TextSender& operator=(TextSender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  TextSender(const TextSender&) = delete;
  TextSender& operator=(const TextSender&) = delete;
  ~TextSender() { close(); }

  // Never blocks; the text is dropped when the writer has ended.
  void push(std::string text) const {
    if (queue_) queue_->push(std::move(text));
  }
  const std::shared_ptr<OutgoingQueue>& queue() const { return queue_; }

 private:
  void close() {
    if (queue_) queue_->close();
  }
  std::shared_ptr<OutgoingQueue> queue_;
};

struct DeviceEntry {
  std::string backend_key;     // groups devices for "toy-removed"; never sent to games
  nlohmann::json descriptor;   // as the web app sent it, with "DeviceIndex" set when an object
};

struct BridgeState {
  std::map<std::uint64_t, TextSender> clients;            // registered game clients
  std::map<std::uint64_t, std::uint64_t> client_versions;  // message version 0..3 per client
  std::map<std::uint32_t, DeviceEntry> devices;            // the device registry, by index
  std::shared_ptr<game_server::Listener> server_task;      // the listener and its accept loop while the server runs
  std::uint64_t next_client_id = 0;
  std::optional<TextSender> browser_tx;                    // the current game link's queue
  std::uint64_t generation = 0;                            // the newest game link's number
  std::uint32_t next_device_index = 0;
  std::uint16_t port = 0;                                  // the port last started on
  bool running = false;
};

// Held only for short sections: no waiting, no logging and no call of
// forward_to_browser under it.
struct SharedState {
  std::mutex mutex;
  BridgeState state;
};
SharedState& STATE();

// A game client's message version, or 3 when it has not made its handshake.
std::uint64_t client_version(const BridgeState& state, std::uint64_t client_id);

// The value when it is a JSON integer of 0 or more, as read from text.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);
// The message's "Id", or 0 when the body is not an object or the id is not an integer of 0 or more.
std::uint64_t message_id(const nlohmann::json& body);

// Compact JSON, object keys in ascending byte order.
std::string print(const nlohmann::json& value);

// The deepest nesting of arrays and objects a message may have.
inline constexpr std::size_t MESSAGE_MAX_DEPTH = 128;
// The most arrays, objects and separating commas (at any depth, outside
// strings) a message may hold: about as many as it has values. A real message
// holds a few dozen; a frame of thousands of commands still fits. Each value
// costs a parsed document some 50 to 100 bytes however short its text ("[],"
// is three bytes), so this keeps a document within a few MiB.
inline constexpr std::size_t MESSAGE_MAX_ITEMS = 100'000;
// One JSON value from a WebSocket text message; nothing when the text is not
// JSON, nests deeper than MESSAGE_MAX_DEPTH or holds more than
// MESSAGE_MAX_ITEMS items (refused before anything is built).
std::optional<nlohmann::json> parse_message(std::string_view text);

// Sends each queued text as one WebSocket text message until the queue ends
// or a send fails; texts pushed after that are dropped.
boost::asio::awaitable<void> run_writer(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<OutgoingQueue> queue);

// Forgets every client, device, version and the game link, and stops the
// server (tests).
void reset_for_tests();

}  // namespace proxy_buttplug
