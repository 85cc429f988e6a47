#pragma once
// The Handy emulator: answers the Handy device API v2 for games, keeps the
// emulated device's state and turns motion commands into "handy-cmd"
// messages for the web app.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace game_server {
class Listener;
}

namespace proxy_handy_emu {

struct HandyState {
  std::string mode;  // as last set by PUT /api/v2/mode
  std::shared_ptr<game_server::Listener> server_task;  // the listener and its accept loop, while the server runs
  std::uint16_t port = 0;  // of the last successful start; kept by a stop
  bool running = false;
  bool hamp_active = false;
  std::uint8_t velocity = 0;  // percent
  std::uint8_t slide_min = 0;
  std::uint8_t slide_max = 100;

  bool moving() const { return hamp_active || velocity != 0; }
};

struct HandySlot {
  std::mutex mutex;  // held for short sections only, never while sending
  HandyState state;
};
// Lives for the whole process: a stop and a start keep the mode and the slide limits.
HandySlot& STATE();

// Starts the emulator on the port (127.0.0.1, or 0.0.0.0 in LAN mode); nothing
// on success, else the error text for the web app ("port_in_use: ...", or
// "start_failed: ..."), which is logged too.
// An enable for the port already served changes nothing.
std::optional<std::string> enable(std::uint16_t port);
// Stops the emulator and its motion: the port is free when this returns, on
// any thread; connections already open live on.
void disable();

// When the emulator is moving, ends the motion and sends the Handy stop
// message to the web app; otherwise does nothing.
void force_stop();

// The emulator's routes with the cross-origin layer around them.
std::shared_ptr<const http::Router> handy_router();

// 200 with the value as compact JSON and "cache-control: no-store".
http::Response ok_json(const nlohmann::json& value);

// {"kind":"velocity","slide_max":..,"slide_min":..,"type":"handy-cmd","value":..}
nlohmann::json velocity_message(std::uint8_t velocity, std::uint8_t slide_min, std::uint8_t slide_max);
// {"kind":"stop","type":"handy-cmd","value":0}
nlohmann::json stop_message();

// A request body as the PUT routes read it: JSON, or an empty object when it is not.
nlohmann::json read_body_json(std::string_view text);
// The number under the key when it is a JSON number; nothing otherwise.
std::optional<double> body_number(const nlohmann::json& body, const char* key);
// A number as a percent: clamped to 0..100, the fraction cut off.
std::uint8_t to_percent(double x);
// Cut towards zero to a signed 64-bit integer, ends of the range where it overflows.
std::int64_t saturating_i64(double x);

// The port the running emulator's listener is bound to (the system's
// choice for port 0); 0 while stopped.
std::uint16_t listening_port();

// Where the emulator's messages go: the outbox to the web app unless a
// test routes them elsewhere; nullptr restores the outbox.
using MessageSink = void (*)(const nlohmann::json&);
void set_message_sink(MessageSink sink);

}  // namespace proxy_handy_emu
