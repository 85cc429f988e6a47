#include "platform/heap_trim.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include "platform/runtime.hpp"

namespace platform {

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
  if (burst_ended) boost::asio::post(runtime::blocking_pool(), [] { ::malloc_trim(0); });
}

}  // namespace platform
