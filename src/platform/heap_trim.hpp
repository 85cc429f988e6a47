#pragma once
// Gives freed heap memory back to the system after a burst: of connections,
// of queued messages, of large incoming messages. The allocator keeps what a
// burst freed inside the heap; once the burst is over, one malloc_trim on the
// blocking pool returns the free pages.
#include <cstddef>
#include <mutex>

namespace platform {

// Trims the heap on the blocking pool soon; a request made while a trim is
// under way runs one more after it, and any number of requests meanwhile
// share that one.
void trim_heap_soon();

// Counts live connections and tells when a close ends a burst: the count had
// reached BURST_MIN and has fallen to an eighth of that peak or less. The peak
// then starts again from the count left.
class BurstTracker {
 public:
  static constexpr std::size_t BURST_MIN = 128;
  void opened();
  // True when this close ends a burst.
  bool closed();
  std::size_t live() const { return live_; }

 private:
  std::size_t live_ = 0;
  std::size_t peak_ = 0;
};

// One live connection, for the process-wide tracker; its end may trim the heap.
class CountedConnection {
 public:
  CountedConnection();
  ~CountedConnection();
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
};

}  // namespace platform
