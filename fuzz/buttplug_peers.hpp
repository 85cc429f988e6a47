#pragma once
// Stand-ins for the web app on the game link and for one registered game
// client: queues that the targets read back after a message was handled.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/runtime.hpp"
#include "proxy_buttplug/state.hpp"

struct FakePeers {
  std::shared_ptr<proxy_buttplug::OutgoingQueue> game;     // the client's frames
  std::shared_ptr<proxy_buttplug::OutgoingQueue> browser;  // messages for the web app
};

inline FakePeers attach_fake_peers(std::uint64_t client_id) {
  FakePeers peers{std::make_shared<proxy_buttplug::OutgoingQueue>(runtime::io().get_executor()),
                  std::make_shared<proxy_buttplug::OutgoingQueue>(runtime::io().get_executor())};
  auto& shared = proxy_buttplug::STATE();
  std::lock_guard lock(shared.mutex);
  shared.state.browser_tx.emplace(peers.browser);
  shared.state.clients.insert_or_assign(client_id, proxy_buttplug::TextSender(peers.game));
  return peers;
}

inline void check(bool condition) {
  if (!condition) std::abort();
}

// Runs a task to its end on an io_context of its own; it must neither throw
// nor be left waiting.
inline void run_to_end(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    check(!e);
    finished = true;
  });
  io.run();
  check(finished);
}
