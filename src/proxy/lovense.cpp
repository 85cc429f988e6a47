/*
 * Turns toy requests into one percentage and hands it to the web app. The GET route functions and
 * the POST dispatcher read a level or an action text, scale it and call forward(), which tries the
 * registered session's queue first and the bounded poll queue second. Those two places are the
 * shared state, each behind its own mutex, and forward() never holds both at once. Replies are
 * mostly constants built on first use, and requests that hold nothing usable still get the OK
 * reply.
 */
#include "proxy/lovense.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "governor.hpp"
#include "debug_text.hpp"
#include "json_strict.hpp"
#include "logger.hpp"
#include "proxy/pattern_player.hpp"

namespace proxy {

using nlohmann::json;

ActiveWs& ACTIVE_WS() {
  static ActiveWs* slot = new ActiveWs();  // never destroyed: sessions may outlive exit()
  return *slot;
}

// Not destroyed either, so a forward or poll running during exit still finds a live mutex.
PendingLovense& PENDING_LOVENSE() {
  static PendingLovense* slot = new PendingLovense();
  return *slot;
}

void register_active_ws(std::shared_ptr<LovenseQueue> queue) {
  auto& slot = ACTIVE_WS();
  std::lock_guard lock(slot.mutex);
  slot.queue = std::move(queue);
}

bool clear_active_ws(const std::shared_ptr<LovenseQueue>& own) {
  auto& slot = ACTIVE_WS();
  std::lock_guard lock(slot.mutex);
  // The null test matters when the slot is empty: two null pointers compare equal, and the call
  // would report a registration cleared that never existed.
  if (!own || slot.queue != own) return false;
  slot.queue.reset();
  return true;
}

boost::asio::awaitable<void> lovense_room() {
  // The local copy keeps the queue alive through the wait even if its session ends and clears the
  // slot. The lock is released before co_await, since a suspended coroutine holding it would block
  // forward() and may resume on another thread.
  std::shared_ptr<LovenseQueue> live;
  {
    auto& active = ACTIVE_WS();
    std::lock_guard lock(active.mutex);
    live = active.queue;
  }
  if (live) co_await live->room();
}

namespace {

// The intensity message, built member by member (an initializer list makes
// and converts a temporary array per member), and its text: the same bytes
// as its dump, made without the object.
json vibrate_message(std::int64_t n) {
  json message(json::value_t::object);
  message["action"] = "vibrate";
  message["intensity"] = n;
  message["lovense"] = true;
  return message;
}

std::string vibrate_text(std::int64_t n) {
  // Keys stand in alphabetical order because nlohmann::json sorts object members when dumping. For
  // 50 the text is {"action":"vibrate","intensity":50,"lovense":true}. A member changed here must
  // change in vibrate_message() too, or live and polled messages differ.
  static constexpr std::string_view HEAD = "{\"action\":\"vibrate\",\"intensity\":";
  static constexpr std::string_view TAIL = ",\"lovense\":true}";
  // The longest 64-bit value, sign included, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not read.
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  std::string text;
  text.reserve(HEAD.size() + static_cast<std::size_t>(end - digits.data()) + TAIL.size());
  text.append(HEAD).append(digits.data(), end).append(TAIL);
  return text;
}

}  // namespace

void forward(std::int64_t intensity) {
  // From here on only the value handed back by the governor is used, so the message and the log
  // agree on both roads.
  const std::int64_t n = governor::note(intensity);
  std::shared_ptr<LovenseQueue> live;
  {
    auto& active = ACTIVE_WS();
    std::lock_guard lock(active.mutex);
    live = active.queue;
  }
  // Pushed without the slot's lock: the push may run the session's sender at
  // once, and a sender that ends clears the slot.
  if (live && live->push(vibrate_text(n), [n] {
        logger::write_line("[lovense] forwarded to active WS, intensity=" + std::to_string(n));
      }))
    return;
  json message = vibrate_message(n);
  auto& pending = PENDING_LOVENSE();
  std::lock_guard lock(pending.mutex);
  // Dropping the oldest keeps the newest intensity, which may be a stop: with 11 waiting, a
  // twelfth message pushes out the first and the depth stays 11.
  if (pending.messages.size() >= PENDING_LIMIT) pending.messages.pop_front();
  pending.messages.push_back(std::move(message));
  logger::write_line("[lovense] no WS, queued for /lovense-poll, intensity=" + std::to_string(n) +
                     ", queue depth=" + std::to_string(pending.messages.size()));
}

std::vector<json> drain_pending_lovense() {
  auto& pending = PENDING_LOVENSE();
  std::lock_guard lock(pending.mutex);
  std::vector<json> out(std::make_move_iterator(pending.messages.begin()),
                        std::make_move_iterator(pending.messages.end()));
  // Moving leaves the emptied elements in the deque. Without this the next poll would return them
  // as nulls, and they would count towards the limit.
  pending.messages.clear();
  if (!out.empty()) {
    logger::write_line("[lovense] /lovense-poll drained " + std::to_string(out.size()) + " command(s)");
  }
  return out;
}

json lovense_poll_reply() {
  // Starting from an array makes an empty queue answer {"commands":[]}; a default json would stay
  // null when nothing is pushed.
  json commands = json::array();
  for (auto& m : drain_pending_lovense()) commands.push_back(std::move(m));
  return json{{"commands", std::move(commands)}};
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Only one sign was removed, so "+-5" fails here on the '-', as do spaces and decimal points.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a leading '-' itself but not a '+'.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Out-of-range text is refused, not saturated: 9223372036854775808 gives nothing, while
  // -9223372036854775808 is read because its sign goes to from_chars with the digits.
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::int64_t parse_v(const QueryMap& query) {
  auto it = query.find("v");
  if (it == query.end()) it = query.find("V");
  if (it == query.end()) return 0;
  // An unreadable "v" does not fall back to "V": v=abc with V=5 gives 0.
  return parse_i64(it->second).value_or(0);
}

namespace {

// level / 20 * 100, rounded to the nearest integer with halves away from zero.
double scaled(std::int64_t level) { return std::round(static_cast<double>(level) / 20.0 * 100.0); }

std::int64_t saturate(double x) {
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double limit = 9223372036854775808.0;
  // NaN compares false with both limits and would otherwise reach the cast, which is undefined for
  // it.
  if (std::isnan(x)) return 0;
  if (x >= limit) return std::numeric_limits<std::int64_t>::max();
  if (x <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Decodes one UTF-8 sequence at the start of s; nothing when it is not well formed.
std::optional<std::pair<char32_t, std::size_t>> decode_front(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair{char32_t(b0), std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C2 A0 starts as 2 and becomes 0xA0, the no-break
    // space.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by sequence length, this refuses overlong forms: C0 A0 would decode to 0x20, below the
  // 0x80 minimum for two bytes, and so cannot pass as a space.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  while (auto d = decode_front(s)) {
    if (!is_unicode_space(d->first)) break;
    s.remove_prefix(d->second);
  }
  while (!s.empty()) {
    // Step back to the first byte of the last sequence (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = decode_front(s.substr(start));
    // The sequence must end exactly at the end of the text. For a space followed by a stray 80
    // byte, the step back lands on the space, whose length 1 does not reach the end, so trimming
    // stops.
    if (!d || start + d->second != s.size() || !is_unicode_space(d->first)) break;
    s.remove_suffix(d->second);
  }
  return s;
}

std::string query_value(const QueryMap& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::string{} : it->second;
}

// The text of a string member of an object, else empty.
std::string string_member(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  // A member of another type reads as empty; get<std::string>() would throw on it.
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void forward_action(std::string_view action) {
  // Unrecognised text sends nothing at all, which differs from sending 0: the toy keeps its
  // current intensity.
  if (auto intensity = parse_game_mode_action(action)) forward(*intensity);
}

}  // namespace

std::int64_t scale_level(std::int64_t level) {
  // Clamping comes before the cast, so the conversion stays in range: 7 gives 35, and 25 gives
  // 125, then 100. Rounding removes the division's floating-point error, which the truncating cast
  // could turn into a loss of one.
  return static_cast<std::int64_t>(std::clamp(scaled(level), 0.0, 100.0));
}

std::int64_t scale_level_unclamped(std::int64_t level) { return saturate(scaled(level)); }

std::optional<std::int64_t> parse_game_mode_action(std::string_view action) {
  bool found = false;
  // Starting at 0 means negative levels never win: "Vibrate:-3" yields 0.
  std::int64_t max = 0;
  for (std::size_t start = 0;;) {
    const std::size_t comma = action.find(',', start);
    const std::string_view item =
        trim_unicode(action.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Only the whole item was trimmed, so "Vibrate: 10" is ignored because parse_i64 refuses the
    // space. "Stop:0" is ignored too, as Stop counts only without a colon.
    if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
      const std::string_view name = item.substr(0, colon);
      if (auto level = parse_i64(item.substr(colon + 1))) {
        if (name == "Vibrate" || name == "Rotate" || name == "Pump") {
          found = true;
          max = std::max(max, *level);
        }
      }
    } else if (item == "Stop") {
      found = true;
      // Stop discards the levels before it but not those after: "Vibrate:10,Stop,Rotate:5" ends
      // with 5 and returns 25.
      max = 0;
    }
    // Tested after the item is handled, so the last one counts; a trailing comma just adds an
    // empty item that matches nothing.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!found) return std::nullopt;
  return scale_level_unclamped(max);
}

// Callers must pass on the reference, not a copy: the router recognises this reply by its address
// and then sends the text serialised once.
const json& ok_reply() {
  static const json* reply = new json{{"code", 200}, {"type", "OK"}};
  return *reply;
}

const json& lovense_toys_payload() {
  static const json* reply = [] {
    const json toys = {{"qmore1",
                        {{"battery", 100},
                         {"id", "qmore1"},
                         {"name", "max"},
                         {"nickName", "Quillamore"},
                         {"status", "1"}}}};
    // The toy list goes in as a string holding JSON, not as a nested object, so a client parses
    // "toys" a second time.
    return new json{{"code", 200},
                    {"data", {{"appType", "remote"}, {"platform", "mac"}, {"toys", toys.dump()}}},
                    {"type", "OK"}};
  }();
  return *reply;
}

const std::string& ok_reply_text() {
  static const std::string* text = new std::string(ok_reply().dump());
  return *text;
}

const std::string& lovense_toys_text() {
  static const std::string* text = new std::string(lovense_toys_payload().dump());
  return *text;
}

const json& lovense_root_route() {
  logger::write_line("[lovense] GET /, returning toy list (server identity)");
  return lovense_toys_payload();
}

const json& lovense_toys_route() {
  logger::write_line("[lovense] GET /GetToys, returning toy list");
  return lovense_toys_payload();
}

// The name only shapes the log line: all three routes drive the same single intensity. A missing
// or unreadable level counts as 0 and is still forwarded.
const json& lovense_level_route(std::string_view name, const QueryMap& query) {
  const std::int64_t level = parse_v(query);
  std::string line = "[lovense] GET /" + std::string(name) + " v=" + std::to_string(level);
  if (name == "Vibrate") line += " (raw=0-20)";
  logger::write_line(line);
  forward(scale_level(level));
  return ok_reply();
}

const json& lovense_stop_route() {
  logger::write_line("[lovense] GET /Stop");
  forward(0);
  return ok_reply();
}

const json& lovense_function_route(const QueryMap& query) {
  const std::string action = query_value(query, "action");
  logger::write_line("[lovense] GET /Function action=" + debug_text::snippet(action));
  forward_action(action);
  return ok_reply();
}

std::string debug_map(const QueryMap& query) {
  const auto quoted = [](const std::string& t) { return debug_text::snippet(t); };
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) out += ", ";
    first = false;
    // A token never reaches the log, whichever route it came by.
    out += quoted(k) + ": " + quoted(k == "token" ? std::string("REDACTED") : v);
  }
  return out + "}";
}

// Presets are logged and acknowledged but change no intensity.
const json& lovense_preset_route(const QueryMap& query) {
  logger::write_line("[lovense] GET /Preset " + debug_map(query));
  return ok_reply();
}

json lovense_command(std::string_view body_text) {
  // Text that is not JSON reads as null; a key given twice keeps its last value.
  json body = json_strict::parse(body_text, {.allow_duplicate_keys = true}).value.value_or(nullptr);
  // A null or non-object body gives an empty command, which reaches the last branch and is
  // answered OK.
  const std::string command = string_member(body, "command");
  if (command == "Function") {
    const std::string action = string_member(body, "action");
    logger::write_line("[lovense] command=Function action=" + debug_text::snippet(action));
    forward_action(action);
    return ok_reply();
  }
  if (command == "GetToys") {
    logger::write_line("[lovense] command=GetToys, returning toy list");
    return lovense_toys_payload();
  }
  // Pattern commands change the player's state; its Pause and Stop, and its later ticks, come back
  // through forward().
  if (command == "PatternV2") return pattern_v2_command(body);
  logger::write_line("[lovense] command=" + debug_text::snippet(command) + " (no handler, returning OK)");
  return ok_reply();
}

}  // namespace proxy
