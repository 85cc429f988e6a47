#pragma once
// The dead-man timer: stops a toy that a game left running for 300 s.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace governor {

inline constexpr std::chrono::seconds DEADMAN_TIMEOUT{300};
inline constexpr std::chrono::seconds DEADMAN_PERIOD{15};

struct Deadman {
  std::int64_t level = 0;     // last commanded intensity, 0..100
  platform::MonoInstant last;  // when the last command came
};

struct DeadmanSlot {
  std::mutex mutex;
  Deadman value;
};

// The one timer, created at first use with level 0 and `last` set to that moment.
DeadmanSlot& DEADMAN();

// Records a commanded intensity; returns it clamped to 0..100.
std::int64_t note(std::int64_t intensity);
// True when the timer tripped at this call (already logged and reset).
bool deadman_tripped();
// What a trip stops, in order (intensity 0 down the Lovense road, then the
// Handy motion): registered at start-up by the code that starts the servers.
void set_stop_actions(std::vector<std::function<void()>> actions);
// One check of the loop: on a trip, runs the stop actions.
void deadman_check();
// The dead-man loop: deadman_check every period, first at once, missed ticks caught up.
boost::asio::awaitable<void> deadman_loop(std::chrono::steady_clock::duration period = DEADMAN_PERIOD);

}  // namespace governor
