#pragma once
// A turn that requests take one at a time, waited for without a thread: a
// request waiting for its turn holds no worker and no blocking-pool thread.
// Waiters are served in the order they arrived.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "platform/runtime.hpp"

namespace proxy_tcode_output {

class Turn {
 public:
  // Releases the turn when it goes, to the next waiter if there is one.
  class Held {
   public:
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (turn_) turn_->token_.try_send(boost::system::error_code{});
    }

   private:
    friend class Turn;
    explicit Held(Turn* turn) : turn_(turn) {}
    Turn* turn_;
  };

  Turn() : token_(runtime::io().get_executor(), 1) { token_.try_send(boost::system::error_code{}); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // The turn must outlive what this hands back.
  boost::asio::awaitable<Held> take() {
    co_await token_.async_receive(boost::asio::use_awaitable);
    co_return Held(this);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

}  // namespace proxy_tcode_output
