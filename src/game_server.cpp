#include "game_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <utility>

#include "logger.hpp"
#include "platform/runtime.hpp"

namespace game_server {

namespace asio = boost::asio;

struct Listener::Loop {
  Loop(std::shared_ptr<http::Listener> l, Setup s)
      : listener(std::move(l)), setup(std::move(s)), strand(asio::make_strand(runtime::io())), pause(strand) {}
  const std::shared_ptr<http::Listener> listener;
  const Setup setup;
  const asio::strand<asio::io_context::executor_type> strand;  // the loop's and the pause's
  asio::steady_timer pause;
  std::atomic<bool> stopped{false};
};

namespace {

// Accepts until the listener is closed. A failure is logged once until an
// accept works again; after one that would repeat at once the loop pauses.
// The loop has no cancellation slot: stop() closes the listener and cancels
// the pause, and the loop sees it.
asio::awaitable<void> accept_loop(std::shared_ptr<Listener::Loop> loop) {
  std::string failing;  // the failure logged last, while accepts keep failing
  for (;;) {
    auto accepted = co_await http::accept(loop->listener, loop->setup.past_cap);
    if (accepted.stream) {
      failing.clear();
      loop->setup.on_connection(std::move(accepted.stream));
      continue;
    }
    if (accepted.closed || loop->stopped) co_return;
    if (accepted.error != failing) {
      logger::write_line(loop->setup.tag + " accept error: " + accepted.error);
      failing = accepted.error;
    }
    if (accepted.retry_at_once) continue;
    loop->pause.expires_after(ACCEPT_RETRY_PAUSE);
    co_await loop->pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (loop->stopped) co_return;
  }
}

}  // namespace

Listener::Listener(std::shared_ptr<http::Listener> listener, Setup setup)
    : loop_(std::make_shared<Loop>(listener, std::move(setup))), port_(listener->port()) {}

Listener::Started Listener::start(std::uint16_t port, Setup setup) {
  const std::string tag = setup.tag;
  try {
    const std::string address = listen_address();
    auto bound = http::bind(address, port);
    if (!bound.listener) {
      logger::write_line(tag + " bind :" + std::to_string(port) + " failed: " + bound.error);
      return {nullptr, "port_in_use: " + bound.error};
    }
    auto listener = std::make_shared<Listener>(bound.listener, std::move(setup));
    logger::write_line(tag + " server listening on " + address + ":" + std::to_string(port));
    runtime::spawn(listener->loop_->strand, accept_loop(listener->loop_), tag + " accept");
    return {std::move(listener), {}};
  } catch (const std::exception& e) {
    // A listener made before the failure is stopped as it goes.
    logger::write_line(tag + " start failed: " + e.what());
    return {nullptr, std::string("start_failed: ") + e.what()};
  }
}

void Listener::stop() {
  if (loop_->stopped.exchange(true)) return;
  loop_->listener->close();
  asio::post(loop_->strand, [loop = loop_] { loop->pause.cancel(); });
}

}  // namespace game_server
