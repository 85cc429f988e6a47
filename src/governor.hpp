#pragma once
// The dead-man timer: stops a toy that a game left running for 300 s.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>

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
// One check of the loop: on a trip, sends intensity 0 down the Lovense road and stops the Handy motion.
void deadman_check();
// The dead-man loop: deadman_check every period, first at once, missed ticks caught up.
boost::asio::awaitable<void> deadman_loop(std::chrono::steady_clock::duration period = DEADMAN_PERIOD);

}  // namespace governor
