/*
 * Answers the HTTP API of an emulated Handy device and turns its motion requests into "handy-cmd"
 * messages for the web app. Mode, velocity and slide range live in one state behind a mutex; GET
 * routes copy from it and PUT routes change it. A request that may send a message first waits for
 * room, then changes the state, and sends only after releasing the lock. Velocities pass through
 * the governor on the way. enable and disable swap the listener in the same state, and disable
 * also ends any motion.
 */
#include "proxy_handy_emu.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "debug_text.hpp"
#include "game_server.hpp"
#include "governor.hpp"
#include "http/cors.hpp"
#include "http/extract.hpp"
#include "json_strict.hpp"
#include "logger.hpp"
#include "outbox.hpp"
#include "platform/clock.hpp"

namespace proxy_handy_emu {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Null means that messages take the normal way through the outbox. Atomic, since it can be
// replaced while requests are running.
std::atomic<MessageSink> SINK{nullptr};

void send(const json& message) {
  // Loaded once, so the pointer tested is the pointer called even if the sink changes meanwhile.
  if (auto sink = SINK.load()) sink(message);
  else outbox::to_web_app(message);
}

// A request whose message would go to a web app that does not read waits
// here, before it changes anything, and is answered once there is room.
asio::awaitable<void> message_room() {
  if (!SINK.load()) co_await outbox::room();
}

}  // namespace

HandySlot& STATE() {
  // Never destroyed: connection tasks may still run while the process exits.
  static HandySlot* slot = new HandySlot();
  return *slot;
}

void set_message_sink(MessageSink sink) { SINK = sink; }

// The slide range travels with every velocity, which is why changing a slide limit sends no
// message of its own.
json velocity_message(std::uint8_t velocity, std::uint8_t slide_min, std::uint8_t slide_max) {
  return {{"kind", "velocity"}, {"slide_max", slide_max}, {"slide_min", slide_min}, {"type", "handy-cmd"},
          {"value", velocity}};
}

json stop_message() { return {{"kind", "stop"}, {"type", "handy-cmd"}, {"value", 0}}; }

http::Response ok_json(const json& value) {
  auto r = http::Response::json(200, value);
  // The values change between two polls, so a cached answer would be stale.
  r.headers.set("cache-control", "no-store");
  return r;
}

// ---------------------------------------------------------------- body numbers

json read_body_json(std::string_view text) {
  // A key given twice keeps its last value, as in any JSON object the device API reads.
  auto parsed = json_strict::parse(text, {.allow_duplicate_keys = true});
  // An unreadable body counts as an empty object, so the routes fall back to their defaults
  // instead of refusing the request. Valid JSON of another kind, such as a list, is returned as it
  // is; callers test for an object.
  return parsed.value ? std::move(*parsed.value) : json::object();
}

// Only a real JSON number counts: {"velocity": "50"} gives nothing, and the caller's default
// applies.
std::optional<double> body_number(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Cuts the fraction off instead of rounding: 99.9 gives 99 and 0.7 gives 0. The bounds are tested
// first because converting a double that does not fit the integer type is undefined.
std::uint8_t to_percent(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 100) return 100;
  return static_cast<std::uint8_t>(x);
}

std::int64_t saturating_i64(double x) {
  // 2^63 is exact as a double, while the largest int64 is not and would round up to it. Hence >=
  // at the top, but < at the bottom, where -2^63 itself still fits.
  constexpr double two_to_63 = 9223372036854775808.0;
  if (std::isnan(x)) return 0;
  if (x >= two_to_63) return std::numeric_limits<std::int64_t>::max();
  if (x < -two_to_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// ---------------------------------------------------------------- motion

void force_stop() {
  {
    auto& slot = STATE();
    std::lock_guard lock(slot.mutex);
    // Test and clear share one lock section, so no new velocity can slip in between. When nothing
    // moves, no message is sent.
    if (!slot.state.moving()) return;
    slot.state.hamp_active = false;
    slot.state.velocity = 0;
  }
  send(stop_message());
}

// ---------------------------------------------------------------- routes

namespace {

using Reply = asio::awaitable<http::Response>;

// Copies one value of the state under its lock.
template <class F>
auto read_state(F field) {
  // The plain auto return type yields a copy, so no reference into the state outlives the lock.
  auto& slot = STATE();
  std::lock_guard lock(slot.mutex);
  return field(slot.state);
}

template <class F>
void write_state(F change) {
  // The change runs under the lock and must not call read_state, write_state or force_stop, which
  // would lock the same mutex again.
  auto& slot = STATE();
  std::lock_guard lock(slot.mutex);
  change(slot.state);
}

Reply handle_connected(http::Request&) { co_return ok_json({{"connected", true}}); }

Reply handle_info(http::Request&) {
  co_return ok_json({{"ble", false},
                     {"branch", "Quillamore"},
                     {"fwFeatures", {"HAMP", "HSTP", "SLIDE_MIN_MAX"}},
                     {"fwStatus", 0},
                     {"fwVersion", "4.0.0"},
                     {"hwVersion", 3},
                     {"model", "Handy"}});
}

Reply handle_get_mode(http::Request&) {
  co_return ok_json({{"mode", read_state([](const HandyState& s) { return s.mode; })}, {"result", 0}});
}

// Any string is accepted and kept for GET to return; the other routes do not consult it. A missing
// or non-string mode becomes "HAMP".
Reply handle_put_mode(http::Request& request) {
  auto text = co_await http::text_body(request);
  if (!text) co_return std::move(*text.refusal);
  json body = read_body_json(*text.value);
  std::string mode = "HAMP";
  if (body.is_object())
    if (auto it = body.find("mode"); it != body.end() && it->is_string()) mode = it->get<std::string>();
  logger::write_line("[handy-emu] mode -> " + debug_text::snippet(mode));
  write_state([&](HandyState& s) { s.mode = std::move(mode); });
  co_return ok_json({{"result", 0}});
}

// Sends nothing to the web app and leaves the velocity as it is; motion is passed on by a velocity
// PUT.
Reply handle_hamp_start(http::Request&) {
  write_state([](HandyState& s) {
    s.hamp_active = true;
    logger::write_line("[handy-emu] HAMP start");
  });
  co_return ok_json({{"result", 0}});
}

Reply handle_hamp_stop(http::Request&) {
  co_await message_room();
  force_stop();
  logger::write_line("[handy-emu] HAMP stop");
  // The answer is the same whether or not anything was moving.
  co_return ok_json({{"result", 0}});
}

Reply handle_get_velocity(http::Request&) {
  co_return ok_json({{"result", 0}, {"velocity", read_state([](const HandyState& s) { return s.velocity; })}});
}

Reply handle_put_velocity(http::Request& request) {
  auto text = co_await http::text_body(request);
  if (!text) co_return std::move(*text.refusal);
  // A missing or non-numeric velocity counts as 0 and is still sent on.
  double x = body_number(read_body_json(*text.value), "velocity").value_or(0);
  // Waiting comes before the governor is told, so the timer is not fed for a velocity still held
  // up here.
  co_await message_room();
  // The dead-man timer is fed before the state is locked, and by every velocity, 0 included.
  auto velocity = static_cast<std::uint8_t>(governor::note(saturating_i64(x)));
  std::uint8_t slide_min = 0, slide_max = 0;
  write_state([&](HandyState& s) {
    s.velocity = velocity;
    // A velocity starts HAMP by itself, without a preceding start request.
    s.hamp_active = true;
    // Copied in the same section that stores the velocity, so the message carries the range in
    // force at that moment.
    slide_min = s.slide_min;
    slide_max = s.slide_max;
  });
  send(velocity_message(velocity, slide_min, slide_max));
  co_return ok_json({{"result", 0}});
}

Reply handle_get_slide_min(http::Request&) {
  co_return ok_json({{"min", read_state([](const HandyState& s) { return s.slide_min; })}, {"result", 0}});
}

Reply handle_get_slide_max(http::Request&) {
  co_return ok_json({{"max", read_state([](const HandyState& s) { return s.slide_max; })}, {"result", 0}});
}

// PUT of one slide limit: the number under the key, or the default, as a percent.
template <std::uint8_t HandyState::*Field>
Reply put_slide(http::Request& request, const char* key, double fallback) {
  auto text = co_await http::text_body(request);
  if (!text) co_return std::move(*text.refusal);
  // {"min": 12.7} stores 12. Without a usable number, min becomes 0 and max 100, each the end of
  // the full range.
  std::uint8_t value = to_percent(body_number(read_body_json(*text.value), key).value_or(fallback));
  write_state([&](HandyState& s) { s.*Field = value; });
  co_return ok_json({{"result", 0}});
}

Reply handle_put_slide_min(http::Request& request) {
  co_return co_await put_slide<&HandyState::slide_min>(request, "min", 0);
}

Reply handle_put_slide_max(http::Request& request) {
  co_return co_await put_slide<&HandyState::slide_max>(request, "max", 100);
}

Reply handle_hstp_sync(http::Request& request) {
  // The body is read (and refused like the others' when it is not UTF-8 or too
  // long), but its round-trip delay does not change the answer.
  auto text = co_await http::text_body(request);
  if (!text) co_return std::move(*text.refusal);
  // The time is this machine's clock in Unix milliseconds.
  co_return ok_json({{"offset", 0}, {"result", 0}, {"time", platform::unix_millis()}});
}

Reply handle_fallback(http::Request&) {
  co_return http::Response::json(
      404, {{"info", {{"code", 404}, {"message", "endpoint not implemented in Quillamore emulator"}}}, {"result", 1}});
}

}  // namespace

std::shared_ptr<const http::Router> handy_router() {
  http::CorsSettings cors;  // no origin test: every answer gets "*"
  cors.allow_methods = "GET,PUT,POST,OPTIONS";
  cors.allow_headers = "*";

  auto router = std::make_shared<http::Router>();
  // GET before PUT on a path: the 405 answers list "GET,HEAD,PUT".
  router->layer(http::cors_layer(std::move(cors)))
      .route("/api/v2/connected", "GET", handle_connected)
      .route("/api/v2/info", "GET", handle_info)
      .route("/api/v2/mode", "GET", handle_get_mode)
      .route("/api/v2/mode", "PUT", handle_put_mode)
      .route("/api/v2/hamp/start", "PUT", handle_hamp_start)
      .route("/api/v2/hamp/stop", "PUT", handle_hamp_stop)
      .route("/api/v2/hamp/velocity", "GET", handle_get_velocity)
      .route("/api/v2/hamp/velocity", "PUT", handle_put_velocity)
      .route("/api/v2/slide/min", "GET", handle_get_slide_min)
      .route("/api/v2/slide/min", "PUT", handle_put_slide_min)
      .route("/api/v2/slide/max", "GET", handle_get_slide_max)
      .route("/api/v2/slide/max", "PUT", handle_put_slide_max)
      .route("/api/v2/hstp/sync", "PUT", handle_hstp_sync)
      .fallback(handle_fallback);
  return router;
}

// ---------------------------------------------------------------- start and stop

std::optional<std::string> enable(std::uint16_t port) {
  // A repeated enable for the port already served must not restart the server, since disable would
  // stop the toy.
  if (game_server::serves(STATE(), port)) return std::nullopt;
  // The old server goes first, so if the new port cannot be opened, the emulator stays off and the
  // error is returned.
  disable();

  // The router is built once, and the connections share it.
  auto serve = [router = handy_router()](std::shared_ptr<http::TcpStream> stream) {
    http::serve_stream(std::move(stream), router);
  };
  auto started = game_server::Listener::start(port, {"[handy-emu]", http::PastCap::answer_busy, std::move(serve)});
  if (!started.listener) return started.error;
  write_state([&](HandyState& s) {
    s.server_task = std::move(started.listener);
    s.port = port;
    s.running = true;
  });
  return std::nullopt;
}

void disable() {
  std::shared_ptr<game_server::Listener> server;
  write_state([&](HandyState& s) {
    s.running = false;
    s.hamp_active = false;
    s.velocity = 0;
    // Moved out under the lock but stopped after it is released, because request handlers need the
    // same lock. Of two concurrent calls, only one gets the listener.
    server = std::move(s.server_task);
    s.server_task.reset();
  });
  if (!server) return;
  server->stop();
  logger::write_line("[handy-emu] server stopped");
  // Sent directly, because the motion state was already cleared above and force_stop goes by that
  // state.
  send(stop_message());
}

std::uint16_t listening_port() {
  // The copied pointer keeps the listener alive after the lock is released, even if disable runs
  // meanwhile. The state's own port is not used, as it keeps its value after a stop.
  auto server = read_state([](const HandyState& s) { return s.server_task; });
  return server ? server->port() : 0;
}

}  // namespace proxy_handy_emu
