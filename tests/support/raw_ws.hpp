#pragma once
// A WebSocket client on a plain blocking socket, for peers that stop reading:
// its receive buffer can be made small before it connects, and one thread may
// send while another receives (the two share nothing but the socket).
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

class RawWs {
 public:
  // Connects to 127.0.0.1:port and makes the opening handshake for target;
  // receive_buffer > 0 sets the socket's receive buffer first.
  RawWs(unsigned short port, const std::string& target, int receive_buffer = 0) {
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
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (buffered_.empty() && !fill(5000)) return;
      head += buffered_[0];
      buffered_.erase(0, 1);
    }
    ok_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~RawWs() { ::close(fd_); }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  bool ok() const { return ok_; }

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
    return write_all(frame) && write_all(text);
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
      if (!fill(timeout_ms)) return std::nullopt;
    }
  }

  int close_code() const { return close_code_; }

  // Ends the connection in both directions; a thread waiting in receive() returns.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads what has arrived, waiting up to the time-out for it; false on the end or a time-out.
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // The opcode and payload of a whole unmasked frame at the front of the buffer.
  std::optional<std::pair<int, std::string>> take_frame() {
    if (buffered_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buffered_.data());
    std::size_t head = 2;
    std::uint64_t length = b[1] & 0x7F;
    if (length == 126) {
      head = 4;
      if (buffered_.size() < head) return std::nullopt;
      length = (std::uint64_t{b[2]} << 8) | b[3];
    } else if (length == 127) {
      head = 10;
      if (buffered_.size() < head) return std::nullopt;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
    }
    if (buffered_.size() - head < length) return std::nullopt;
    std::pair<int, std::string> out{b[0] & 0x0F, buffered_.substr(head, length)};
    buffered_.erase(0, head + length);
    return out;
  }

  int fd_ = -1;
  bool ok_ = false;
  int close_code_ = 0;
  std::string buffered_;
};

}  // namespace testing_support
