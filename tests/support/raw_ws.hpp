#pragma once
// Raw WebSocket clients on plain blocking sockets, for peers that stop
// reading or whose every byte is checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

// A socket to 127.0.0.1 that has made a WebSocket opening handshake; what
// arrives after the handshake's answer collects in `in`.
class RawSocket {
 public:
  // Connects to 127.0.0.1:port and makes the opening handshake for target;
  // receive_buffer > 0 sets the socket's receive buffer first.
  RawSocket(unsigned short port, const std::string& target, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (!write_all("GET " + target +
                   " HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                   "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n"))
      return;
    while (in.find("\r\n\r\n") == std::string::npos)
      if (!fill(5000)) return;
    ok_ = in.starts_with("HTTP/1.1 101");
    in.erase(0, in.find("\r\n\r\n") + 4);
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return ok_; }

  // Blocks until all of bytes is written; false when the socket fails.
  bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Appends at most `chunk` bytes of what has arrived to `in`, waiting up to
  // the time-out for some; false on the end of the stream or a time-out.
  bool fill(int timeout_ms, std::size_t chunk = 16384) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    const std::size_t had = in.size();
    in.resize(had + chunk);
    const ssize_t n = ::recv(fd_, in.data() + had, chunk, 0);
    in.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    return n > 0;
  }

  // Ends the connection in both directions; a thread waiting in fill() returns.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  std::string in;

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A WebSocket client on a plain blocking socket, for peers that stop reading:
// its receive buffer can be made small before it connects, and one thread may
// send while another receives (the two share nothing but the socket).
class RawWs {
 public:
  RawWs(unsigned short port, const std::string& target, int receive_buffer = 0)
      : socket_(port, target, receive_buffer) {}

  bool ok() const { return socket_.ok(); }

  // One masked text frame (the mask is zero, so the payload goes as it is); blocks until written.
  bool send_text(const std::string& text) {
    std::string frame(1, static_cast<char>(0x81));
    const std::uint64_t n = text.size();
    if (n < 126) {
      frame += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      frame += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    frame.append(4, '\0');
    return socket_.write_all(frame) && socket_.write_all(text);
  }

  // The next text or binary message; nothing on a close frame (its code is
  // then close_code()), the end of the stream, or when nothing whole arrives in time.
  std::optional<std::string> receive(int timeout_ms = 5000) {
    for (;;) {
      if (auto message = take_frame()) {
        if (message->first == 8) {
          const auto& p = message->second;
          close_code_ = p.size() >= 2 ? (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]) : 1005;
          return std::nullopt;
        }
        if (message->first == 1 || message->first == 2) return std::move(message->second);
        continue;  // ping, pong
      }
      if (!socket_.fill(timeout_ms)) return std::nullopt;
    }
  }

  int close_code() const { return close_code_; }

  // Ends the connection in both directions; a thread waiting in receive() returns.
  void shutdown() { socket_.shutdown(); }

 private:
  // The opcode and payload of a whole unmasked frame at the front of the buffer.
  std::optional<std::pair<int, std::string>> take_frame() {
    std::string& buffered = socket_.in;
    if (buffered.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buffered.data());
    std::size_t head = 2;
    std::uint64_t length = b[1] & 0x7F;
    if (length == 126) {
      head = 4;
      if (buffered.size() < head) return std::nullopt;
      length = (std::uint64_t{b[2]} << 8) | b[3];
    } else if (length == 127) {
      head = 10;
      if (buffered.size() < head) return std::nullopt;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
    }
    if (buffered.size() - head < length) return std::nullopt;
    std::pair<int, std::string> out{b[0] & 0x0F, buffered.substr(head, length)};
    buffered.erase(0, head + length);
    return out;
  }

  RawSocket socket_;
  int close_code_ = 0;
};

}  // namespace testing_support
