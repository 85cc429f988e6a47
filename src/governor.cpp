#include "governor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "logger.hpp"

namespace governor {

namespace {

struct StopActions {
  std::mutex mutex;
  std::vector<std::function<void()>> actions;
};

StopActions& STOP_ACTIONS() {
  static StopActions* slot = new StopActions();
  return *slot;
}

}  // namespace

DeadmanSlot& DEADMAN() {
  // Never destroyed: the loop and requests may still run while the process exits.
  static DeadmanSlot* slot = new DeadmanSlot{{}, Deadman{0, platform::mono_now()}};
  return *slot;
}

std::int64_t note(std::int64_t intensity) {
  const std::int64_t c = intensity <= 0 ? 0 : intensity >= 100 ? 100 : intensity;
  auto& slot = DEADMAN();
  std::lock_guard lock(slot.mutex);
  slot.value.last = platform::mono_now();
  slot.value.level = c;
  return c;
}

bool deadman_tripped() {
  auto& slot = DEADMAN();
  std::lock_guard lock(slot.mutex);
  if (slot.value.level < 1) return false;
  // The cast drops fractions, so 299.9 s counts as 299 and does not trip.
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(platform::mono_now() - slot.value.last);
  if (idle < DEADMAN_TIMEOUT) return false;
  // Logged under the lock: the timer's lock always comes before the logger's.
  logger::write_line("[governor] deadman: no command for " + std::to_string(DEADMAN_TIMEOUT.count()) +
                     "s with toy active, forcing stop");
  // One idle spell trips once; a later note() of 1 or more arms it again.
  slot.value.level = 0;
  return true;
}

void set_stop_actions(std::vector<std::function<void()>> actions) {
  auto& slot = STOP_ACTIONS();
  std::lock_guard lock(slot.mutex);
  slot.actions = std::move(actions);
}

void deadman_check() {
  if (!deadman_tripped()) return;
  std::vector<std::function<void()>> actions;
  {
    auto& slot = STOP_ACTIONS();
    std::lock_guard lock(slot.mutex);
    actions = slot.actions;
  }
  // No lock is held while the stops run.
  for (const auto& stop : actions) stop();
}

boost::asio::awaitable<void> deadman_loop(std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    deadman_check();
    // Counted from the previous deadline, not from now, so after a stall the overdue checks run
    // back to back.
    next += period;
  }
}

}  // namespace governor
