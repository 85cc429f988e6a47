#pragma once
// A multi-producer, single-consumer queue, optionally bounded in bytes. push
// never blocks and fails once the mailbox is closed; the one consumer awaits
// pop(). With a capacity, producers that must not outrun the consumer wait
// for room (push_when_room, room) while the queued bytes are at or past it;
// push itself still queues at once, for the few messages that may never wait
// nor be lost (a stop, the answer to the consumer's own peer).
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
#include "platform/heap_trim.hpp"

namespace platform {

// What a queued item costs in bytes: the item itself and its own heap block.
template <class T>
std::size_t queued_bytes(const T&) {
  return sizeof(T);
}
inline std::size_t queued_bytes(const std::string& s) {
  // Short texts live inside the string; longer ones in a block of their own.
  const std::size_t inline_capacity = std::string().capacity();
  return sizeof(std::string) + (s.capacity() > inline_capacity ? s.capacity() + 1 : 0);
}

// A queue that held at least this much when it last became empty asks for the
// heap to be trimmed, so that the memory of a drained backlog goes back to the system.
inline constexpr std::size_t TRIM_AFTER_QUEUED = 1024 * 1024;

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

  // Bounded: room() and push_when_room() wait while `capacity` bytes or more
  // are queued. Zero leaves the mailbox unbounded.
  Mailbox(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration gather, std::size_t capacity)
      : ex_(std::move(ex)), gather_(gather), capacity_(capacity) {}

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
      add_locked(std::move(v));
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

  // Queues v once the mailbox has room for it, after the producers that were
  // already waiting: true once v is queued, false (and v dropped) when the
  // mailbox closes first. An item larger than the capacity is queued once the
  // mailbox is empty, so the queued bytes stay under the capacity plus one item.
  boost::asio::awaitable<bool> push_when_room(T v) {
    {
      std::unique_lock lock(mutex_);
      if (closed_) co_return false;
      if (producers_.empty() && fits_locked(queued_bytes(v))) {
        lock.unlock();
        co_return push(std::move(v));
      }
    }
    // The consumer queues v itself when room comes, so that no later push
    // can take that room first.
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this](auto handler, T item) {
          std::unique_lock lock(mutex_);
          if (closed_) {
            lock.unlock();
            complete(std::move(handler), false);
            return;
          }
          const std::size_t weight = queued_bytes(item);
          producers_.push_back(Producer{std::move(item), weight, resumer(std::move(handler))});
          // The consumer may have made room since the first look, and may
          // be waiting for items by now.
          auto admitted = admit_locked();
          Waiter consumer;
          if (!admitted.handlers.empty() && waiter_ && !waiter_->woken()) consumer = std::move(waiter_);
          lock.unlock();
          finish(std::move(admitted));
          if (consumer) consumer->wake_next();
        },
        boost::asio::use_awaitable, std::move(v));
  }

  // Completes once fewer than `capacity` bytes are queued (at once when that
  // holds already, or when unbounded), or the mailbox is closed. For a
  // producer whose pushes are small and few: it then pushes without waiting.
  boost::asio::awaitable<void> room() {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || room_locked()) co_return;
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (closed_ || room_locked()) {
            lock.unlock();
            complete(std::move(handler), true);
            return;
          }
          roomers_.push_back(resumer(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

  bool has_room() const {
    std::lock_guard lock(mutex_);
    return room_locked();
  }

  // The bytes queued now, as queued_bytes counts them.
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  std::size_t capacity() const { return capacity_; }

  // Refuses further pushes; pop() still hands out what is queued, then
  // nothing. Producers still waiting for room are refused too.
  void close() {
    Waiter waiter;
    Admitted refused;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiter = std::move(waiter_);
      refused = refuse_locked();
    }
    if (waiter) waiter->wake_next();
    finish(std::move(refused));
  }

  // Closes and forgets what is still queued.
  void close_and_clear() {
    Waiter waiter;
    Admitted refused;
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
      bytes_ = 0;
      trim = emptied_locked();
      waiter = std::move(waiter_);
      refused = refuse_locked();
    }
    if (waiter) waiter->wake_next();
    finish(std::move(refused));
    if (trim) trim_heap_soon();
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
    Admitted admitted;
    std::optional<T> v;
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      v.emplace(remove_front_locked());
      admitted = admit_locked();
      trim = emptied_locked();
    }
    finish(std::move(admitted));
    if (trim) trim_heap_soon();
    return v;
  }

  // Moves up to `max` queued items onto the end of out, oldest first, under
  // one lock; how many it moved.
  std::size_t take(std::vector<T>& out, std::size_t max) {
    Admitted admitted;
    std::size_t n = 0;
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      n = std::min(max, items_.size());
      for (std::size_t i = 0; i < n; ++i) out.push_back(remove_front_locked());
      admitted = admit_locked();
      trim = emptied_locked();
    }
    finish(std::move(admitted));
    if (trim) trim_heap_soon();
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
  // A suspended producer, resumed on its own executor.
  struct ResumeBase {
    virtual ~ResumeBase() = default;
    virtual void resume(bool ok) = 0;
  };
  template <class Handler>
  struct ResumeOf final : ResumeBase {
    ResumeOf(Handler h, const boost::asio::any_io_executor& fallback)
        : ex(boost::asio::get_associated_executor(h, fallback)), handler(std::move(h)) {}
    void resume(bool ok) override {
      boost::asio::post(ex, [h = std::move(handler), ok]() mutable { std::move(h)(ok); });
    }
    decltype(boost::asio::get_associated_executor(std::declval<Handler&>(),
                                                  std::declval<const boost::asio::any_io_executor&>())) ex;
    Handler handler;
  };
  using Resume = std::unique_ptr<ResumeBase>;
  template <class Handler>
  Resume resumer(Handler h) {
    return std::make_unique<ResumeOf<Handler>>(std::move(h), ex_);
  }
  template <class Handler>
  void complete(Handler handler, bool ok) {
    resumer(std::move(handler))->resume(ok);
  }

  // A producer waiting in push_when_room, with the item it will queue.
  struct Producer {
    T item;
    std::size_t weight;
    Resume handler;
  };
  // Waiting producers to resume (outside the lock), and with what.
  struct Admitted {
    std::vector<Resume> handlers;
    bool ok = true;
  };
  void finish(Admitted admitted) {
    for (auto& h : admitted.handlers) h->resume(admitted.ok);
  }

  bool room_locked() const { return capacity_ == 0 || bytes_ < capacity_; }
  bool fits_locked(std::size_t weight) const {
    return capacity_ == 0 || bytes_ == 0 || (bytes_ < capacity_ && weight <= capacity_ - bytes_);
  }
  void add_locked(T v) {
    bytes_ += queued_bytes(v);
    peak_ = std::max(peak_, bytes_);
    items_.push_back(std::move(v));
  }
  T remove_front_locked() {
    T v = std::move(items_.front());
    items_.pop_front();
    bytes_ -= std::min(bytes_, queued_bytes(v));
    return v;
  }
  // True (once) when the queue has just become empty after holding a backlog.
  bool emptied_locked() {
    if (!items_.empty() || peak_ < TRIM_AFTER_QUEUED) return false;
    peak_ = 0;
    return true;
  }
  // Queues the waiting producers' items that now fit, oldest first, and
  // releases those waiting for room when there is some.
  Admitted admit_locked() {
    Admitted out;
    if (closed_) return out;
    while (!producers_.empty() && fits_locked(producers_.front().weight)) {
      auto& p = producers_.front();
      add_locked(std::move(p.item));
      out.handlers.push_back(std::move(p.handler));
      producers_.pop_front();
    }
    if (room_locked()) {
      for (auto& r : roomers_) out.handlers.push_back(std::move(r));
      roomers_.clear();
    }
    return out;
  }
  // On close: waiting producers learn that their items were not queued; those
  // waiting for room are released.
  Admitted refuse_locked() {
    Admitted out;
    out.ok = false;
    for (auto& p : producers_) out.handlers.push_back(std::move(p.handler));
    producers_.clear();
    for (auto& r : roomers_) out.handlers.push_back(std::move(r));
    roomers_.clear();
    return out;
  }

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
  const std::size_t capacity_ = 0;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;  // queued_bytes of items_
  std::size_t peak_ = 0;   // the most bytes_ since the queue was last empty
  std::deque<Producer> producers_;
  std::vector<Resume> roomers_;
  bool closed_ = false;
  Waiter waiter_;
  MonoInstant gather_start_{};
};

}  // namespace platform
