#pragma once
// The Lovense poll queue after any input: within its bound, every intensity a percent.
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "proxy/lovense.hpp"

inline void check_lovense_queue() {
  auto& pending = proxy::PENDING_LOVENSE();
  std::lock_guard lock(pending.mutex);
  if (pending.messages.size() > proxy::PENDING_LIMIT) std::abort();
  for (const auto& m : pending.messages) {
    const auto& n = m.at("intensity");
    if (!n.is_number_integer() || n.get<std::int64_t>() < 0 || n.get<std::int64_t>() > 100) std::abort();
  }
}
