#pragma once
// Serves a router on an ephemeral loopback port on the shared run time.
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "http/http.hpp"

namespace testing_support {

class TestServer {
 public:
  // port 0 picks a free port.
  explicit TestServer(std::shared_ptr<const http::Router> router, const std::string& address = "127.0.0.1",
                      unsigned short port = 0);
  ~TestServer();
  unsigned short port() const { return port_; }

 private:
  std::shared_ptr<http::Listener> listener_;
  unsigned short port_ = 0;
};

// The text after the stamp of a log line ("[12:00:00.000U] text" -> "text").
std::string strip_stamp(const std::string& line);
// Recent log lines without their stamps, oldest first.
std::vector<std::string> recent_messages(std::size_t n = 500);
// Waits (up to timeout_ms) until a log message satisfies pred.
bool wait_for_log(const std::function<bool(const std::string&)>& pred, int timeout_ms = 3000);

}  // namespace testing_support
