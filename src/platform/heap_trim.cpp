#include "platform/heap_trim.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include <atomic>

#include "platform/runtime.hpp"

namespace platform {

namespace {

// 0: no trim asked for; 1: one is queued or running; 2: and another after it.
std::atomic<int> TRIM_STATE{0};

void run_trims() {
  for (;;) {
    TRIM_STATE.store(1);
    ::malloc_trim(0);
    int running = 1;
    if (TRIM_STATE.compare_exchange_strong(running, 0)) return;
  }
}

}  // namespace

void trim_heap_soon() {
  int idle = 0;
  if (TRIM_STATE.compare_exchange_strong(idle, 1)) {
    boost::asio::post(runtime::blocking_pool(), run_trims);
  } else if (idle == 1) {
    TRIM_STATE.compare_exchange_strong(idle, 2);
  }
}

void BurstTracker::opened() {
  ++live_;
  if (live_ > peak_) peak_ = live_;
}

bool BurstTracker::closed() {
  if (live_ > 0) --live_;
  if (peak_ < BURST_MIN || live_ > peak_ / 8) return false;
  peak_ = live_;
  return true;
}

namespace {

struct Connections {
  std::mutex mutex;
  BurstTracker tracker;
};

Connections& connections() {
  static Connections* c = new Connections();  // never destroyed: sockets may close during exit()
  return *c;
}

}  // namespace

CountedConnection::CountedConnection() {
  auto& c = connections();
  std::lock_guard lock(c.mutex);
  c.tracker.opened();
}

CountedConnection::~CountedConnection() {
  bool burst_ended = false;
  {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    burst_ended = c.tracker.closed();
  }
  if (burst_ended) trim_heap_soon();
}

}  // namespace platform
