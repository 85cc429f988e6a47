#pragma once
// A blocking TCP client over loopback for tests: a game's connection.
#include <string>

namespace testing_support {

class TcpClient {
 public:
  // Connects to 127.0.0.1:port (or `host`); check ok() afterwards.
  explicit TcpClient(unsigned short port, const std::string& host = "127.0.0.1");
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until `until` appears in what was read (or the peer closes, or the time-out passes).
  std::string read_until(const std::string& until, int timeout_ms = 3000);
  // True when the peer has not closed the connection (nothing to read, no end of stream).
  bool still_open();
  // Ends the sending direction (the peer reads the end of the stream); reading goes on.
  void shutdown_send();
  // Reads and discards until the peer ends the stream; false when the time-out passes first.
  bool wait_closed(int timeout_ms = 3000);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace testing_support
