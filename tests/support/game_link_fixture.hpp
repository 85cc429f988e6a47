#pragma once
// The bridge in-process with helpers for game-link clients (the web app's
// side) and Buttplug game clients, all over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"
#include "proxy_buttplug/game_link.hpp"
#include "proxy_buttplug/state.hpp"
#include "support/bridge_fixture.hpp"
#include "support/ws_client.hpp"

namespace testing_support {

// A port that the system just reported free on 127.0.0.1.
inline unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs a task on the shared run time and waits for its result.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(runtime::io(), std::move(task), [promise](std::exception_ptr e, auto... value) {
    if (e) {
      promise->set_exception(e);
    } else {
      if constexpr (sizeof...(value) == 0) {
        promise->set_value();
      } else {
        promise->set_value(std::move(value)...);
      }
    }
  });
  return future.get();
}

// Polls until the condition holds (state changes that have no message to wait on).
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class GameLinkTest : public BridgeTest {
 protected:
  using json = nlohmann::json;

  template <class F>
  static auto with_state(F read) {
    auto& shared = proxy_buttplug::STATE();
    std::lock_guard lock(shared.mutex);
    return read(shared.state);
  }

  void SetUp() override {
    proxy_buttplug::reset_for_tests();
    BridgeTest::SetUp();
    first_client_ = with_state([](const auto& s) { return s.next_client_id; });
  }
  // The test's connections are closed by now; their ends are awaited so that
  // none of them reaches into the next test of this process.
  void TearDown() override {
    const auto end = with_state([](const auto& s) { return s.next_client_id; });
    for (auto id = first_client_; id < end; ++id) {
      const std::string line = "[buttplug] game client " + std::to_string(id) + " disconnected";
      EXPECT_TRUE(wait_for_log([&](const std::string& m) { return m == line; })) << line;
    }
    EXPECT_TRUE(eventually([&] { return with_state([](const auto& s) { return !s.browser_tx; }); }));
    BridgeTest::TearDown();
    proxy_buttplug::reset_for_tests();
  }


  // A game-link connection that is current once this returns.
  std::unique_ptr<WsClient> open_link() {
    const auto expected = with_state([](const auto& s) { return s.generation + 1; });
    auto link = std::make_unique<WsClient>(port(), "/game-link" + token_query());
    EXPECT_TRUE(link->ok()) << link->error();
    const std::string line = "[buttplug] browser /game-link connected (bridge " + std::to_string(expected) + ")";
    EXPECT_TRUE(wait_for_log([&](const std::string& m) { return m == line; })) << line;
    return link;
  }

  // A game client of the Buttplug server, registered once this returns.
  std::unique_ptr<WsClient> open_game(unsigned short game_port, const std::string& path = "/") {
    const auto expected = with_state([](const auto& s) { return s.next_client_id + 1; });
    auto game = std::make_unique<WsClient>(game_port, path);
    EXPECT_TRUE(game->ok()) << game->error();
    EXPECT_TRUE(eventually([&] { return with_state([](const auto& s) { return s.next_client_id; }) >= expected; }));
    return game;
  }

  static json receive_json(WsClient& ws, int timeout_ms = 5000) {
    auto m = ws.receive(timeout_ms);
    if (m.closed) return json("<closed>");
    auto v = json::parse(m.data, nullptr, false);
    return v.is_discarded() ? json("<not json: " + m.data + ">") : v;
  }

  static json exchange(WsClient& ws, const json& message) {
    EXPECT_TRUE(ws.send_text(message.dump()));
    return receive_json(ws);
  }

  // Starts the Buttplug server through the link on a free port; returns the port.
  unsigned short enable_server(WsClient& link) {
    const unsigned short p = free_port();
    json status = exchange(link, {{"type", "enable"}, {"port", p}});
    EXPECT_EQ(status, json({{"error", nullptr}, {"listening", true}, {"port", p}, {"type", "server-status"}}));
    return p;
  }

  // The messages since the latest mark without the lines of probing connections.
  std::vector<std::string> switch_lines() const {
    std::vector<std::string> out;
    for (auto& m : messages_since())
      if (!m.starts_with("[buttplug] game client connecting") && !m.starts_with("[buttplug] ws upgrade failed"))
        out.push_back(m);
    return out;
  }

  // True when nothing arrives within a short while (the socket is unusable afterwards).
  static bool stays_silent(WsClient& ws, int ms = 200) { return ws.receive(ms).closed; }

  std::uint64_t first_client_ = 0;
};

// A current game link that has started the Buttplug server on a free port.
class RunningServerTest : public GameLinkTest {
 protected:
  void SetUp() override {
    GameLinkTest::SetUp();
    link_ = open_link();
    port_ = enable_server(*link_);
  }
  void TearDown() override {
    link_.reset();
    GameLinkTest::TearDown();
  }

  std::unique_ptr<WsClient> link_;
  unsigned short port_ = 0;
};

}  // namespace testing_support
