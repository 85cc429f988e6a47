#pragma once
// The Lovense pattern player: one keyframe pattern for the whole program,
// steered by the "PatternV2" command and played every 16 ms while it plays,
// sending the intensity through proxy::forward only when it changes.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.hpp"

namespace proxy {

// One keyframe: the video time in ms and the position in percent.
struct PatternAction {
  std::int64_t ts = 0;
  std::int64_t pos = 0;
  bool operator==(const PatternAction&) const = default;
};

struct PatternV2State {
  std::vector<PatternAction> keyframes;
  std::optional<platform::MonoInstant> anchor;  // when anchor_video_ms was current
  std::int64_t anchor_video_ms = 0;
  // The intensity computed at the last tick; -1 after Setup, 0 after Pause or Stop.
  std::int64_t last_sent = 0;
  bool playing = false;
};

struct PatternV2Slot {
  std::mutex mutex;
  PatternV2State state;
};
PatternV2Slot& PATTERN_V2();

inline constexpr std::chrono::milliseconds PATTERN_PERIOD{16};

// A keyframe as {"ts":i64,"pos":i64} or [ts,pos]; nothing when it is neither.
std::optional<PatternAction> parse_pattern_action(const nlohmann::json& value);
// The "actions" list of a Setup; empty when it is not an array or any element is invalid.
std::vector<PatternAction> parse_keyframes(const nlohmann::json* actions);

// The intensity at video time cur (0..100): 0 before the first keyframe, the
// last keyframe's pos from its ts on, linear between neighbours.
std::int64_t pattern_intensity(const std::vector<PatternAction>& keyframes, std::int64_t cur);

// The "PatternV2" command of the Lovense dispatcher; returns the reply.
nlohmann::json pattern_v2_command(const nlohmann::json& body);

// One tick of the player; returns the intensity it forwarded, if any.
std::optional<std::int64_t> pattern_v2_step();

// The player task: a tick at once, then one every period on a fixed grid,
// missed ticks run at once until it has caught up. While nothing plays (or a
// pattern holds its final value) the timer is parked; Play and Resume wake it,
// and its first tick falls on the same grid.
boost::asio::awaitable<void> pattern_v2_tick(std::chrono::steady_clock::duration period = PATTERN_PERIOD);

// The first instant of the grid next + k * period (k >= 0) that is not before now.
std::chrono::steady_clock::time_point next_on_grid(std::chrono::steady_clock::time_point next,
                                                   std::chrono::steady_clock::duration period,
                                                   std::chrono::steady_clock::time_point now);

}  // namespace proxy
