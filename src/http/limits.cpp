// The limits that every listener shares, and the connection table.
#include "http/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <optional>

#include "platform/heap_trim.hpp"

namespace http {

namespace {

// File handles left to everything but the listeners' connections (files,
// pipes, the desktop shell, outgoing sockets), and the listeners that may be
// full at once (bridge, Lovense, Buttplug, Handy, TCode).
constexpr std::size_t RESERVED_HANDLES = 128;
constexpr std::size_t FULL_LISTENERS = 5;

// The limits, read on every request path without a lock.
std::atomic<std::size_t> BODY_BUDGET{ServerLimits{}.body_budget};
std::atomic<std::int64_t> STALL_TIMEOUT_MS{ServerLimits{}.stall_timeout.count()};
std::atomic<std::size_t> CONNECTION_CAP{ServerLimits{}.connection_cap};
std::atomic<std::int64_t> CLOSE_TIMEOUT_MS{ServerLimits{}.close_timeout.count()};
std::atomic<std::size_t> BODY_BYTES_HELD{0};
std::atomic<std::size_t> WEBSOCKET_BUDGET{ServerLimits{}.websocket_budget};
std::atomic<std::size_t> WEBSOCKET_BYTES_HELD{0};
// The most WebSocket message bytes held since the heap was last trimmed.
std::atomic<std::size_t> WEBSOCKET_PEAK{0};
// A peak of at least this much, once fallen to an eighth, trims the heap.
constexpr std::size_t TRIM_AFTER_HELD = 16 * MiB;

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Adds n to the bytes held unless that would pass the budget: the bytes held
// then, or nothing (and nothing taken).
std::optional<std::size_t> take_bytes(std::atomic<std::size_t>& held_bytes, const std::atomic<std::size_t>& budget_bytes,
                                      std::size_t n) {
  const std::size_t budget = budget_bytes.load(std::memory_order_relaxed);
  std::size_t held = held_bytes.load(std::memory_order_relaxed);
  do {
    if (n > budget || held > budget - n) return std::nullopt;
  } while (!held_bytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return held + n;
}

}  // namespace

namespace detail {

std::chrono::milliseconds stall_timeout() { return std::chrono::milliseconds(STALL_TIMEOUT_MS.load(std::memory_order_relaxed)); }

std::chrono::milliseconds close_timeout() { return std::chrono::milliseconds(CLOSE_TIMEOUT_MS.load(std::memory_order_relaxed)); }

bool take_body_bytes(std::size_t n) { return take_bytes(BODY_BYTES_HELD, BODY_BUDGET, n).has_value(); }

void give_back_body_bytes(std::size_t n) { BODY_BYTES_HELD.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace detail

bool BudgetHold::grow(std::size_t n) {
  const auto now_held = take_bytes(WEBSOCKET_BYTES_HELD, WEBSOCKET_BUDGET, n);
  if (!now_held) return false;
  bytes_ += n;
  std::size_t peak = WEBSOCKET_PEAK.load(std::memory_order_relaxed);
  while (*now_held > peak && !WEBSOCKET_PEAK.compare_exchange_weak(peak, *now_held, std::memory_order_relaxed)) {
  }
  return true;
}

void BudgetHold::release() {
  if (bytes_ == 0) return;
  const std::size_t left = WEBSOCKET_BYTES_HELD.fetch_sub(bytes_, std::memory_order_relaxed) - bytes_;
  bytes_ = 0;
  // Large messages leave their memory in the heap; once most of a burst of
  // them is gone, it goes back to the system.
  std::size_t peak = WEBSOCKET_PEAK.load(std::memory_order_relaxed);
  if (peak >= TRIM_AFTER_HELD && left <= peak / 8 && WEBSOCKET_PEAK.compare_exchange_strong(peak, left))
    platform::trim_heap_soon();
}

namespace detail {

std::size_t listener_connection_cap() { return CONNECTION_CAP.load(); }

ConnectionTable::Admission ConnectionTable::admit(const std::shared_ptr<ConnectionTable>& table) {
  // A derived cap follows the file-handle limit as it is now: one lowered
  // while the program runs lowers every listener's cap with it.
  const std::size_t cap = table->cap_ ? table->cap_ : connection_cap_for(open_file_limit());
  Admission admission;
  std::lock_guard lock(table->mutex_);
  if (table->open_ >= cap) {
    while (!admission.make_room && !table->idle_.empty()) {
      admission.make_room = table->idle_.front().lock();
      if (admission.make_room) admission.make_room->idle_entry.reset();
      table->idle_.pop_front();
    }
    if (!admission.make_room) return admission;
  }
  ++table->open_;
  admission.slot = std::make_unique<Slot>(table);
  return admission;
}

void ConnectionTable::set_idle(TableEntry& c, bool idle) {
  std::lock_guard lock(mutex_);
  if (c.idle_entry) {
    idle_.erase(*c.idle_entry);
    c.idle_entry.reset();
  }
  if (idle) c.idle_entry = idle_.insert(idle_.end(), c.weak_from_this());
}

}  // namespace detail

ServerLimits server_limits() {
  ServerLimits limits;
  limits.body_budget = BODY_BUDGET.load();
  limits.stall_timeout = detail::stall_timeout();
  limits.connection_cap = CONNECTION_CAP.load();
  limits.websocket_budget = WEBSOCKET_BUDGET.load();
  limits.close_timeout = detail::close_timeout();
  return limits;
}

void set_server_limits(const ServerLimits& limits) {
  BODY_BUDGET = limits.body_budget;
  STALL_TIMEOUT_MS = limits.stall_timeout.count();
  CONNECTION_CAP = limits.connection_cap;
  WEBSOCKET_BUDGET = limits.websocket_budget;
  CLOSE_TIMEOUT_MS = limits.close_timeout.count();
}

std::size_t connection_cap_for(std::size_t open_file_limit) {
  constexpr std::size_t MOST = 1 << 20;
  if (open_file_limit > 2 * RESERVED_HANDLES) return std::min(MOST, (open_file_limit - RESERVED_HANDLES) / FULL_LISTENERS);
  return std::max<std::size_t>(1, open_file_limit / (2 * FULL_LISTENERS));
}

std::size_t body_bytes_held() { return BODY_BYTES_HELD.load(); }

std::size_t websocket_bytes_held() { return WEBSOCKET_BYTES_HELD.load(); }

}  // namespace http
