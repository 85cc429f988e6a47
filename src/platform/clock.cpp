/*
 * Readings are the real clocks plus process-wide atomic offsets, which stay zero until a test
 * changes them. Freezing replaces only the steady clock's base, so its offset still applies. The
 * Unix time functions go through wall_now and therefore follow the wall offset too.
 */
#include "platform/clock.hpp"

#include <atomic>

namespace platform {
namespace {
std::atomic<std::int64_t> MONO_OFFSET_NS{0};
std::atomic<std::int64_t> WALL_OFFSET_NS{0};
// The steady clock's reading when it was frozen, in nanoseconds; 0 while it runs.
std::atomic<std::int64_t> FROZEN_AT_NS{0};
}  // namespace

MonoInstant mono_now() {
  auto frozen = FROZEN_AT_NS.load();
  MonoInstant base = frozen ? MonoInstant(std::chrono::nanoseconds(frozen)) : std::chrono::steady_clock::now();
  // Frozen at 5 s with an offset of 2 s, this reads 7 s however long the caller waits.
  return base + std::chrono::nanoseconds(MONO_OFFSET_NS.load());
}

// Stores the real reading without the offset; mono_now adds that itself, and storing the sum would
// count it twice.
void freeze_mono() {
  FROZEN_AT_NS = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
}

bool mono_frozen() { return FROZEN_AT_NS.load() != 0; }

WallInstant wall_now() {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(WALL_OFFSET_NS.load()));
}

std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge time, so it is clamped to 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void advance_mono(std::chrono::nanoseconds by) { MONO_OFFSET_NS += by.count(); }
void set_wall_offset(std::chrono::nanoseconds offset) { WALL_OFFSET_NS = offset.count(); }
void reset_clocks() {
  MONO_OFFSET_NS = 0;
  WALL_OFFSET_NS = 0;
  FROZEN_AT_NS = 0;
}

}  // namespace platform
