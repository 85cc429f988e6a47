#pragma once
// The Lovense emulator's logic: level parsing, the Function action grammar,
// the toy list, the command dispatcher and the one road by which Lovense
// intensities reach the web app (live on the registered Quest session, or
// through the poll queue).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mailbox.hpp"

namespace proxy {

using QueryMap = std::map<std::string, std::string>;

// A Quest session's queue of Lovense intensity messages (compact JSON text),
// bounded in bytes: some 20,000 messages, far more than a web app that reads
// ever lets pile up.
using LovenseQueue = platform::Mailbox<std::string>;
inline constexpr std::size_t LOVENSE_QUEUE_BYTES = 2 * 1024 * 1024;

// The queue of the Quest session that takes Lovense messages live, if any.
struct ActiveWs {
  std::mutex mutex;
  std::shared_ptr<LovenseQueue> queue;
};
ActiveWs& ACTIVE_WS();

// Messages waiting for GET "/lovense-poll", oldest first, at most PENDING_LIMIT.
inline constexpr std::size_t PENDING_LIMIT = 11;
struct PendingLovense {
  std::mutex mutex;
  std::deque<nlohmann::json> messages;
};
PendingLovense& PENDING_LOVENSE();

// Registers a session's queue, replacing any earlier registration.
void register_active_ws(std::shared_ptr<LovenseQueue> queue);
// Clears the registration only while it still holds `own`; true when it did.
// A session that ends therefore never unregisters a newer session.
bool clear_active_ws(const std::shared_ptr<LovenseQueue>& own);

// Notes the intensity with the dead-man timer and sends the Lovense intensity
// message with the clamped value: live when a session takes it, else queued.
// It never waits: on the live road the message is queued even past the
// session's bound, so callers that a web app which does not read must slow
// down (a game's request, the pattern player) wait for lovense_room() first.
void forward(std::int64_t intensity);

// Waits until the registered session's queue has room (at once when no
// session is registered or it no longer takes messages).
boost::asio::awaitable<void> lovense_room();

// Takes every queued message, oldest first; logs the count when there was any.
std::vector<nlohmann::json> drain_pending_lovense();
// The reply of GET "/lovense-poll": {"commands":[...]} after draining the queue.
nlohmann::json lovense_poll_reply();

// A signed 64-bit decimal: optional single sign, one or more ASCII digits, in range.
std::optional<std::int64_t> parse_i64(std::string_view text);
// The level of "v" (or of "V" only when "v" is absent); 0 when missing or unreadable.
std::int64_t parse_v(const QueryMap& query);
// Level 0..20 to percent: level / 20 * 100 rounded half away from zero, clamped to 0..100.
std::int64_t scale_level(std::int64_t level);
// The same scaling without the clamp, saturated to the signed 64-bit range.
std::int64_t scale_level_unclamped(std::int64_t level);
// "Vibrate:10,Rotate:5" or "Stop": the intensity of the greatest level, or
// nothing when the text holds no recognised command.
std::optional<std::int64_t> parse_game_mode_action(std::string_view action);

// {"code":200,"type":"OK"}, made once.
const nlohmann::json& ok_reply();
// The toy list reply, made once.
const nlohmann::json& lovense_toys_payload();
// The compact texts of those two replies, serialised once.
const std::string& ok_reply_text();
const std::string& lovense_toys_text();

// The route logic of the Lovense GET handlers: each logs its line, acts and
// returns its reply, which is always ok_reply() or lovense_toys_payload().
const nlohmann::json& lovense_root_route();   // GET "/"
const nlohmann::json& lovense_toys_route();   // GET "/GetToys", "/GetToysName"
// GET "/Vibrate", "/Rotate", "/Pump"; name is "Vibrate", "Rotate" or "Pump".
const nlohmann::json& lovense_level_route(std::string_view name, const QueryMap& query);
const nlohmann::json& lovense_stop_route();                           // GET "/Stop"
const nlohmann::json& lovense_function_route(const QueryMap& query);  // GET "/Function"
const nlohmann::json& lovense_preset_route(const QueryMap& query);    // GET "/Preset"

// The query map as a debug list: {"k": "v", ...} with backslash escapes; the
// value of a "token" key is shown as "REDACTED".
std::string debug_map(const QueryMap& query);

// The POST command dispatcher ("/", "/command", "/GetToys", "/Function"):
// Function, GetToys, PatternV2, anything else answered OK.
nlohmann::json lovense_command(std::string_view body_text);

}  // namespace proxy
