#pragma once
// An unbounded multi-producer, single-consumer queue. push never blocks and
// fails once the mailbox is closed; the one consumer awaits pop().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace platform {

template <class T>
class Mailbox {
 public:
  explicit Mailbox(boost::asio::any_io_executor ex) : wake_(ex, 1) {}

  // Appends v; false (and v dropped) when the mailbox is closed.
  bool push(T v) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    wake_.try_send(boost::system::error_code{});
    return true;
  }

  // Refuses further pushes; pop() still hands out what is queued, then nothing.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.try_send(boost::system::error_code{});
  }

  // Closes and forgets what is still queued.
  void close_and_clear() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    wake_.try_send(boost::system::error_code{});
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next item, or nothing once the mailbox is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace platform
