#pragma once
// The limits that every listener of the process shares (the body budget, the
// stall time-out, the connection cap) and the table of one listener's open
// connections. Nothing here includes Beast.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "http/http.hpp"

namespace http::detail {

// How long a read of a request may wait for its next byte.
std::chrono::milliseconds stall_timeout();
// How long a WebSocket that has sent its Close frame lives at most.
std::chrono::milliseconds close_timeout();
// Takes n bytes from the body budget; false, and nothing taken, when they would pass it.
bool take_body_bytes(std::size_t n);
void give_back_body_bytes(std::size_t n);
// The connection cap that new listeners get: the one set, or 0 for the one
// that the process's file-handle limit gives at each admission.
std::size_t listener_connection_cap();

// A connection as its listener's table sees it (the HTTP/1 connection is the
// only kind). Not polymorphic: the accept loop runs on when no file handle is
// left, where the sanitizers' check of a dynamic type cannot work.
struct TableEntry : std::enable_shared_from_this<TableEntry> {
  // Under the table's lock: the place in its idle list.
  std::optional<std::list<std::weak_ptr<TableEntry>>::iterator> idle_entry;
};

// The connections open on one listener, and those of them that wait idle for
// their next request, the longest waiting first.
class ConnectionTable {
 public:
  // cap 0: the cap derived from the file-handle limit at each admission.
  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

  // A place in the table, given back when the connection (or the WebSocket it became) ends.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<ConnectionTable> table) : table_(std::move(table)) {}
    ~Slot() {
      std::lock_guard lock(table_->mutex_);
      --table_->open_;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<ConnectionTable> table_;
  };

  struct Admission {
    std::unique_ptr<Slot> slot;            // none: the connection is refused
    std::shared_ptr<TableEntry> make_room;  // the idle connection to close for it
  };
  // Counts a new connection. Past the cap the longest idle connection is
  // chosen to make room; with none idle the new connection is refused.
  static Admission admit(const std::shared_ptr<ConnectionTable>& table);

  // Puts a connection at the end of the idle list, or takes it off.
  void set_idle(TableEntry& c, bool idle);

 private:
  std::mutex mutex_;
  const std::size_t cap_;
  std::size_t open_ = 0;
  std::list<std::weak_ptr<TableEntry>> idle_;
};

}  // namespace http::detail
