#pragma once
// An unbounded multi-producer, single-consumer queue. push never blocks and
// fails once the mailbox is closed; the one consumer awaits pop().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.hpp"

namespace platform {

template <class T>
class Mailbox {
 public:
  // Each push wakes a waiting consumer, which runs once the pushing work is
  // done (as its continuation).
  explicit Mailbox(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // With a gather time, a waiting consumer is woken by the first push as
  // above, and also by any later push that finds the oldest queued item
  // `gather` old: that push resumes it at once, on the pushing thread when the
  // consumer's executor allows (a worker of its io_context with its strand
  // free). Under a steady stream of pushes the consumer then takes what one
  // gather time brought, rather than waiting behind all the other work queued
  // on the pushing thread meanwhile.
  Mailbox(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration gather)
      : ex_(std::move(ex)), gather_(gather) {}

  // Appends v; false (and v dropped) when the mailbox is closed.
  bool push(T v) {
    return push(std::move(v), [] {});
  }

  // The same; once v is queued, and before this push may resume the
  // consumer, calls queued() (a log line about v comes before v goes on).
  template <class Queued>
  bool push(T v, Queued&& queued) {
    Waiter next, backstop, now;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(v));
      if (waiter_ && !waiter_->woken()) {
        if (gather_ == std::chrono::steady_clock::duration::zero()) {
          next = std::move(waiter_);
        } else if (items_.size() == 1) {
          gather_start_ = mono_now();
          backstop = waiter_;  // kept: a later push may still resume it sooner
        } else if (mono_now() - gather_start_ >= gather_) {
          now = std::move(waiter_);
        }
      }
    }
    queued();
    if (next) next->wake_next();
    if (backstop) backstop->wake_soon();
    if (now) now->wake_now();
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
    if (waiter) waiter->wake_next();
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
    if (waiter) waiter->wake_next();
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
  // The consumer's suspended pop, resumed once however many wake it.
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    bool woken() const { return woken_.load(std::memory_order_acquire); }
    // As a continuation of the caller's work: on the caller's thread once it
    // is done, rather than by waking another worker.
    void wake_next() {
      if (claim()) resume(false);
    }
    // At once on this thread when the consumer's executor allows it.
    void wake_now() {
      if (claim()) resume(true);
    }
    // Like wake_next, but queued outside the consumer's strand, so that until
    // it runs a wake_now still finds the strand free.
    virtual void wake_soon() = 0;

   protected:
    bool claim() { return !woken_.exchange(true, std::memory_order_acq_rel); }
    virtual void resume(bool now) = 0;

   private:
    std::atomic<bool> woken_{false};
  };
  template <class Handler>
  struct WaiterOf final : WaiterBase, std::enable_shared_from_this<WaiterOf<Handler>> {
    WaiterOf(Handler h, const boost::asio::any_io_executor& fallback)
        : outside(outside_strand(boost::asio::get_associated_executor(h, fallback))), handler(std::move(h)) {}
    void wake_soon() override {
      boost::asio::defer(outside, [self = this->shared_from_this()] { self->wake_now(); });
    }
    void resume(bool now) override {
      if (now) {
        boost::asio::dispatch(std::move(handler));
      } else {
        boost::asio::defer(std::move(handler));
      }
    }
    boost::asio::any_io_executor outside;
    Handler handler;
  };
  using Waiter = std::shared_ptr<WaiterBase>;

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
          waiter_ = std::make_shared<WaiterOf<decltype(handler)>>(std::move(handler), ex_);
        },
        boost::asio::use_awaitable);
  }

  // The executor beneath an io_context strand; any other executor as it is.
  static boost::asio::any_io_executor outside_strand(const boost::asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
      return strand->get_inner_executor();
    return ex;
  }

  boost::asio::any_io_executor ex_;
  const std::chrono::steady_clock::duration gather_{};
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Waiter waiter_;
  MonoInstant gather_start_{};
};

}  // namespace platform
