#pragma once
// A blocking WebSocket client over loopback for tests.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class WsClient {
 public:
  struct Message {
    bool text = true;
    bool closed = false;  // the peer closed (or the connection ended)
    std::string data;
  };
  // Connects and performs the opening handshake; check ok() afterwards.
  WsClient(unsigned short port, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {});
  ~WsClient();
  bool ok() const;
  const std::string& error() const;
  // The handshake answer's headers (lower-case names).
  std::optional<std::string> handshake_header(const std::string& name) const;

  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  // Waits for the next message; closed=true when the socket closed or timed out.
  Message receive(int timeout_ms = 5000);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
