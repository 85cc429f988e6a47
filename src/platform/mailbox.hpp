#pragma once
// An unbounded multi-producer, single-consumer queue. push never blocks and
// fails once the mailbox is closed; the one consumer awaits pop().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

template <class T>
class Mailbox {
 public:
  explicit Mailbox(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Appends v; false (and v dropped) when the mailbox is closed.
  bool push(T v) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(v));
      waiter = std::move(waiter_);
    }
    wake(std::move(waiter));
    return true;
  }

  // Refuses further pushes; pop() still hands out what is queued, then nothing.
  void close() {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiter = std::move(waiter_);
    }
    wake(std::move(waiter));
  }

  // Closes and forgets what is still queued.
  void close_and_clear() {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
      waiter = std::move(waiter_);
    }
    wake(std::move(waiter));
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

  // Moves up to `max` queued items onto the end of out, oldest first, under
  // one lock; how many it moved.
  std::size_t take(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(max, items_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return n;
  }

  // The next item, or nothing once the mailbox is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (closed()) co_return std::nullopt;
      co_await wait();
    }
  }

 private:
  // The consumer's suspended pop.
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct WaiterOf final : WaiterBase {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    // As a continuation of the producer's work: on the producer's thread once
    // it is done, rather than by waking another worker.
    void resume() override { boost::asio::defer(std::move(handler)); }
    Handler handler;
  };
  using Waiter = std::unique_ptr<WaiterBase>;

  // Completes once something was pushed or the mailbox closed (at once when
  // that happened already).
  auto wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (!items_.empty() || closed_) {
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler, ex_);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          waiter_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  static void wake(Waiter waiter) {
    if (waiter) waiter->resume();
  }

  boost::asio::any_io_executor ex_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Waiter waiter_;
};

}  // namespace platform
