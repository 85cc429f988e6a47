#pragma once
// An Asio timer on the program's monotonic clock (platform::mono_now), so that
// tests that freeze and advance that clock also drive the timers built on it.
#include <boost/asio/basic_waitable_timer.hpp>

#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"

namespace platform {

struct MonoClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = MonoInstant;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return mono_now(); }
};

struct MonoWaitTraits {
  static MonoClock::duration to_wait_duration(const MonoClock::duration& d) { return d; }
  static MonoClock::duration to_wait_duration(const MonoClock::time_point& t) {
    auto d = t - MonoClock::now();
    // A frozen clock moves only when a test advances it: look again every millisecond.
    if (mono_frozen()) d = std::min<MonoClock::duration>(d, std::chrono::milliseconds(1));
    return d;
  }
};

using MonoTimer = boost::asio::basic_waitable_timer<MonoClock, MonoWaitTraits>;

}  // namespace platform
