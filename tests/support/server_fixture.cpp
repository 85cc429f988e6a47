/*
 * Runs an HTTP server on the shared run time for tests and lets them search the recent log.
 * Serving starts only after a successful bind, so port() is valid once the constructor returns.
 */
#include "support/server_fixture.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "logger.hpp"
#include "platform/runtime.hpp"

namespace testing_support {

TestServer::TestServer(std::shared_ptr<const http::Router> router, const std::string& address,
                       unsigned short port) {
  runtime::start(4);
  auto bound = http::bind(address, port);
  if (!bound.listener) throw std::runtime_error("bind failed: " + bound.error);
  listener_ = bound.listener;
  // With port 0 the number is known only after binding, so it is read back.
  port_ = listener_->port();
  runtime::spawn(http::serve(listener_, std::move(router)), "test server");
}

TestServer::~TestServer() {
  if (listener_) listener_->close();
}

std::string strip_stamp(const std::string& line) {
  // Only the first "] " is cut, so "[12:00:00.000U] [test] section 1" keeps its own "[test]"
  // prefix.
  auto pos = line.find("] ");
  return pos == std::string::npos ? line : line.substr(pos + 2);
}

std::vector<std::string> recent_messages(std::size_t n) {
  std::vector<std::string> out;
  for (auto& l : logger::recent(n)) out.push_back(strip_stamp(l));
  return out;
}

bool wait_for_log(const std::function<bool(const std::string&)>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Messages logged before the call count too, and the log is searched at least once even with a
    // time-out of 0.
    for (const auto& m : recent_messages()) if (pred(m)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
