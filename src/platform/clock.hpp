#pragma once
// Clocks used by the program. Tests can shift both clocks; the program never does.
#include <chrono>
#include <cstdint>

namespace platform {

using MonoInstant = std::chrono::steady_clock::time_point;
using WallInstant = std::chrono::system_clock::time_point;

// Monotonic clock for the dead-man timer and the pattern player.
MonoInstant mono_now();
// Wall clock (UTC) for log stamps, the debug-logging window and reply times.
WallInstant wall_now();

// Unix time in whole seconds; 0 when the clock reads before 1970.
std::uint64_t unix_seconds();
// Unix time in whole milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_millis();

// Test seams: added to the real clocks' readings.
void advance_mono(std::chrono::nanoseconds by);
// Stops the monotonic clock where it stands; from then on only advance_mono moves it.
void freeze_mono();
// True while the monotonic clock is frozen.
bool mono_frozen();
void set_wall_offset(std::chrono::nanoseconds offset);
void reset_clocks();

}  // namespace platform
