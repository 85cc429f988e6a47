#include "proxy_buttplug/state.hpp"

#include <atomic>
#include <vector>

#include "game_server.hpp"
#include "json_strict.hpp"
#include "proxy_buttplug/server.hpp"

namespace proxy_buttplug {

using nlohmann::json;

namespace {
std::atomic<std::size_t> LINK_QUEUE_BYTES{QueueLimits{}.game_link};
std::atomic<std::size_t> CLIENT_QUEUE_BYTES{QueueLimits{}.game_client};
}  // namespace

QueueLimits queue_limits() { return {LINK_QUEUE_BYTES.load(), CLIENT_QUEUE_BYTES.load()}; }

void set_queue_limits(const QueueLimits& limits) {
  LINK_QUEUE_BYTES = limits.game_link;
  CLIENT_QUEUE_BYTES = limits.game_client;
}

SharedState& STATE() {
  static SharedState* slot = new SharedState();  // never destroyed: sessions may outlive exit()
  return *slot;
}

std::uint64_t client_version(const BridgeState& state, std::uint64_t client_id) {
  auto it = state.client_versions.find(client_id);
  return it == state.client_versions.end() ? 3 : it->second;
}

std::optional<std::uint64_t> non_negative_integer(const json& value) {
  // The reader keeps integers written without a sign as unsigned; "-0" is a
  // negative zero and counts no more than a fraction does.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::uint64_t message_id(const json& body) {
  if (!body.is_object()) return 0;
  auto it = body.find("Id");
  if (it == body.end()) return 0;
  return non_negative_integer(*it).value_or(0);
}

std::string print(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

constexpr std::size_t WRITE_BATCH_MESSAGES = 256;
constexpr std::size_t WRITE_BATCH_BYTES = 256 * 1024;

// True when no array or object in the text opens deeper than the depth limit
// and the text holds at most `items` arrays, objects and commas. Brackets and
// commas inside strings do not count; the text need not be valid JSON.
bool shape_within(std::string_view text, std::size_t max_depth, std::size_t max_items) {
  std::size_t depth = 0;
  std::size_t items = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth || ++items > max_items) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (++items > max_items) return false;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace

std::optional<json> parse_message(std::string_view text) {
  // Printing and copying values recurse, so a message nested without bound
  // could exhaust the stack; and a document costs some 20 times the text of
  // a long list of short values. Such text is treated as not JSON.
  if (!shape_within(text, MESSAGE_MAX_DEPTH, MESSAGE_MAX_ITEMS)) return std::nullopt;
  // A key given twice keeps its last value, as in any JSON value read here.
  return json_strict::parse(text, {.allow_trailing = false, .allow_duplicate_keys = true}).value;
}

boost::asio::awaitable<void> run_writer(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<OutgoingQueue> queue) {
  for (;;) {
    auto text = co_await queue->pop();
    if (!text) break;
    // What queued up meanwhile (many games at once) goes out together.
    std::vector<std::string> batch;
    std::size_t bytes = text->size();
    batch.push_back(std::move(*text));
    while (batch.size() < WRITE_BATCH_MESSAGES && bytes < WRITE_BATCH_BYTES) {
      auto more = queue->try_pop();
      if (!more) break;
      bytes += more->size();
      batch.push_back(std::move(*more));
    }
    bool sent = false;
    if (batch.size() == 1) {
      sent = co_await ws->send_text(std::move(batch.front()));
    } else {
      sent = co_await ws->send_texts(std::move(batch));
    }
    if (!sent) break;
  }
  queue->close_and_clear();
}

void reset_for_tests() {
  std::shared_ptr<game_server::Listener> listener;
  {
    auto& shared = STATE();
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    listener = std::move(s.server_task);
    s.clients.clear();
    s.client_versions.clear();
    s.devices.clear();
    s.browser_tx.reset();
    s.next_device_index = 0;
    s.port = 0;
    s.running = false;
  }
  if (listener) listener->stop();
  set_queue_limits({});
  forget_first_messages_for_tests();
}

}  // namespace proxy_buttplug
