// WebSocket sessions of the Buttplug server and the game link seen byte by
// byte from raw peers: the answers to pings never land inside a message, a
// session that has sent its close ends in bounded time whether or not the
// peer answers, and the handshake's refusals carry no "Server" field.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "support/game_link_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_ws.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::eventually;
using testing_support::GameLinkTest;
using testing_support::wait_for_log;
using testing_support::WsClient;

struct Frame {
  std::uint8_t first = 0;  // FIN, reserved bits and opcode
  std::string payload;
};

// A WebSocket client on a bare socket that checks every byte the server sends.
class RawPeer {
 public:
  // Connects (with that receive buffer, when set, before connecting) and makes the opening handshake.
  RawPeer(unsigned short port, const std::string& target, int receive_buffer = 0)
      : socket_(port, target, receive_buffer) {}

  bool ok() const { return socket_.ok(); }

  // One frame of a single fragment, masked unless told otherwise.
  bool send_frame(std::uint8_t opcode, const std::string& payload, bool masked = true) {
    std::string wire(1, static_cast<char>(0x80 | opcode));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
      wire += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else {
      wire += static_cast<char>(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) wire.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) wire += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return socket_.write_all(wire);
  }
  bool send_text(const std::string& text) { return send_frame(0x1, text); }

  // Reads frames until `done` holds for those read so far; false when the
  // stream breaks the framing, ends or the time-out passes first.
  bool read_frames(const std::function<bool(const std::vector<Frame>&)>& done, int timeout_ms = 20'000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(frames_)) {
      if (!parse_one()) {
        if (!broken_.empty()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
      }
    }
    return true;
  }
  const std::vector<Frame>& frames() const { return frames_; }
  // Why the stream is not a valid sequence of server frames (empty while it is).
  const std::string& broken() const { return broken_; }
  std::size_t offset() const { return offset_; }

 private:
  bool read_some(int timeout_ms) { return socket_.fill(timeout_ms, 4096); }

  // Takes one whole frame off the bytes read; false when none is whole yet or the framing is broken.
  bool parse_one() {
    if (bytes_.size() < 2) return false;
    const auto b0 = static_cast<std::uint8_t>(bytes_[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes_[1]);
    const std::uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0 || !(opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA)) ||
        (opcode >= 0x8 && ((b0 & 0x80) == 0 || (b1 & 0x7F) > 125))) {
      broken_ = "not a frame head at byte " + std::to_string(offset_);
      return false;
    }
    std::size_t head = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes_.size() < 2 + extra) return false;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes_[2 + i]);
      head += extra;
    }
    if (bytes_.size() < head + length) return false;
    Frame f{b0, bytes_.substr(head, length)};
    if (opcode == 0x1 && json::parse(f.payload, nullptr, false).is_discarded()) {
      broken_ = "a text frame at byte " + std::to_string(offset_) + " is not JSON";
      return false;
    }
    frames_.push_back(std::move(f));
    bytes_.erase(0, head + length);
    offset_ += head + length;
    return true;
  }

  testing_support::RawSocket socket_;
  std::string& bytes_ = socket_.in;  // read, not yet taken as frames
  std::size_t offset_ = 0;  // stream offset of bytes_[0], counted from the first frame
  std::vector<Frame> frames_;
  std::string broken_;
};

std::size_t count_of(const std::vector<Frame>& frames, std::uint8_t first, const std::string& part = {}) {
  std::size_t n = 0;
  for (const auto& f : frames)
    if (f.first == first && f.payload.find(part) != std::string::npos) ++n;
  return n;
}

constexpr std::uint8_t TEXT = 0x81;
constexpr std::uint8_t CLOSE = 0x88;
constexpr std::uint8_t PONG = 0x8A;
const std::string PING_DATA = "are you there";

// The close code of a Close frame, or 0.
int close_code(const Frame& f) {
  if (f.payload.size() < 2) return 0;
  return (static_cast<std::uint8_t>(f.payload[0]) << 8) | static_cast<std::uint8_t>(f.payload[1]);
}

class ScopedCloseTimeout {
 public:
  explicit ScopedCloseTimeout(std::chrono::milliseconds timeout) : saved_(http::server_limits()) {
    auto limits = saved_;
    limits.close_timeout = timeout;
    http::set_server_limits(limits);
  }
  ~ScopedCloseTimeout() { http::set_server_limits(saved_); }

 private:
  http::ServerLimits saved_;
};

class WebSocketSessions : public GameLinkTest {
 protected:
  // A raw game-link peer that has started the Buttplug server; returns the server's port.
  unsigned short start_server(RawPeer& link) {
    const unsigned short p = testing_support::free_port();
    EXPECT_TRUE(link.send_text(json({{"type", "enable"}, {"port", p}}).dump()));
    EXPECT_TRUE(link.read_frames([](const auto& f) { return count_of(f, TEXT, "server-status") == 1; }))
        << link.broken();
    return p;
  }
  std::string link_target() const { return "/game-link" + token_query(); }

  std::string link_connected_line() const {
    const auto expected = with_state([](const auto& s) { return s.generation + 1; });
    return "[buttplug] browser /game-link connected (bridge " + std::to_string(expected) + ")";
  }
};

// A descriptor of about 3 KB.
json large_descriptor(int n) {
  return {{"DeviceName", "Sample Device " + std::to_string(n) + std::string(3000, 'x')}, {"DeviceMessages", json::object()}};
}

TEST_F(WebSocketSessions, APongNeverLandsInsideAFrameToAGame) {
  auto link = open_link();
  const unsigned short game_port = enable_server(*link);
  RawPeer game(game_port, "/", 4096);
  ASSERT_TRUE(game.ok());
  ASSERT_TRUE(eventually([&] { return with_state([](const auto& s) { return s.clients.size() == 1; }); }));
  // Many large DeviceAdded frames queue for the game, which does not read yet;
  // then it pings and reads them slowly through its small receive buffer.
  constexpr int DEVICES = 1500;
  for (int i = 0; i < DEVICES; ++i)
    ASSERT_TRUE(link->send_text(json({{"type", "toy-added"}, {"backend_key", "k"}, {"descriptor", large_descriptor(i)}}).dump()));
  ASSERT_TRUE(eventually([&] { return with_state([](const auto& s) { return s.devices.size() == DEVICES; }); }));
  ASSERT_TRUE(game.send_frame(0x9, PING_DATA));
  EXPECT_TRUE(game.read_frames([&](const auto& f) {
    return count_of(f, TEXT, "DeviceAdded") == DEVICES && count_of(f, PONG) == 1;
  })) << game.broken();
  EXPECT_EQ(count_of(game.frames(), PONG, PING_DATA), 1u);
}

TEST_F(WebSocketSessions, APongNeverLandsInsideAFrameToTheWebApp) {
  // The whole backlog below fits the game link's queue, so the game gets
  // every Ok before the web app reads.
  proxy_buttplug::set_queue_limits({.game_link = 16 * http::MiB});
  const std::string connected = link_connected_line();
  RawPeer link(port(), link_target(), 4096);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(wait_for_log([&](const std::string& m) { return m == connected; }));
  const unsigned short game_port = start_server(link);
  auto game = open_game(game_port);
  // Large device commands queue for the web app, which does not read yet.
  constexpr int COMMANDS = 40;
  const std::string pad(200 * 1024, 'p');
  for (int i = 0; i < COMMANDS; ++i)
    ASSERT_TRUE(game->send_text(json::array({{{"VibrateCmd", {{"Id", i + 1}, {"DeviceIndex", 0}, {"Speeds", json::array()}, {"Pad", pad}}}}}).dump()));
  // Each command's Ok comes after it was queued for the web app.
  for (int i = 0; i < COMMANDS; ++i) ASSERT_EQ(receive_json(*game)[0]["Ok"]["Id"], i + 1);
  ASSERT_TRUE(link.send_frame(0x9, PING_DATA));
  EXPECT_TRUE(link.read_frames([&](const auto& f) {
    return count_of(f, TEXT, "VibrateCmd") == COMMANDS && count_of(f, PONG) == 1;
  })) << link.broken();
  EXPECT_EQ(count_of(link.frames(), PONG, PING_DATA), 1u);
  game->close();
  ASSERT_TRUE(link.read_frames([](const auto& f) { return count_of(f, TEXT, "StopAllDevices") == 1; }));
}

struct Fault {
  const char* name;
  bool masked;
  std::string payload;
  int code;
};
const Fault FAULTS[] = {
    {"invalid UTF-8", true, "[\"\xc3\x28\"]", 1007},
    {"unmasked frame", false, "[]", 1002},
};

TEST_F(WebSocketSessions, AGameSessionEndsAfterAProtocolErrorThoughThePeerStaysSilent) {
  ScopedCloseTimeout bound(200ms);
  auto link = open_link();
  const unsigned short game_port = enable_server(*link);
  for (const auto& fault : FAULTS) {
    SCOPED_TRACE(fault.name);
    const auto id = with_state([](const auto& s) { return s.next_client_id; });
    RawPeer game(game_port, "/");
    ASSERT_TRUE(game.ok());
    ASSERT_TRUE(eventually([&] { return with_state([](const auto& s) { return s.clients.size() == 1; }); }));
    mark();
    ASSERT_TRUE(game.send_frame(0x1, fault.payload, fault.masked));
    // The server closes with the fault's code; the peer neither answers nor closes its socket.
    ASSERT_TRUE(game.read_frames([](const auto& f) { return count_of(f, CLOSE) == 1; })) << game.broken();
    EXPECT_EQ(close_code(game.frames().back()), fault.code);
    const std::string line = "[buttplug] game client " + std::to_string(id) + " disconnected";
    EXPECT_TRUE(wait_for_log([&](const std::string& m) { return m == line; }, 3000)) << line;
    EXPECT_EQ(receive_json(*link), json::parse(R"({"cmd":"StopAllDevices","data":{"Id":0},"type":"buttplug-cmd"})"));
  }
}

TEST_F(WebSocketSessions, AGameSessionEndsAfterAnsweringACloseThoughThePeerStaysSilent) {
  ScopedCloseTimeout bound(200ms);
  auto link = open_link();
  const unsigned short game_port = enable_server(*link);
  const auto id = with_state([](const auto& s) { return s.next_client_id; });
  RawPeer game(game_port, "/");
  ASSERT_TRUE(game.ok());
  ASSERT_TRUE(eventually([&] { return with_state([](const auto& s) { return s.clients.size() == 1; }); }));
  ASSERT_TRUE(game.send_frame(0x8, std::string("\x03\xe8", 2)));
  ASSERT_TRUE(game.read_frames([](const auto& f) { return count_of(f, CLOSE) == 1; })) << game.broken();
  const std::string line = "[buttplug] game client " + std::to_string(id) + " disconnected";
  EXPECT_TRUE(wait_for_log([&](const std::string& m) { return m == line; }, 3000)) << line;
  EXPECT_EQ(receive_json(*link), json::parse(R"({"cmd":"StopAllDevices","data":{"Id":0},"type":"buttplug-cmd"})"));
}

TEST_F(WebSocketSessions, TheGameLinkEndsAfterAProtocolErrorThoughThePeerStaysSilent) {
  ScopedCloseTimeout bound(200ms);
  for (const auto& fault : FAULTS) {
    SCOPED_TRACE(fault.name);
    const std::string connected = link_connected_line();
    RawPeer link(port(), link_target());
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(wait_for_log([&](const std::string& m) { return m == connected; }));
    const unsigned short game_port = start_server(link);
    mark();
    ASSERT_TRUE(link.send_frame(0x1, fault.payload, fault.masked));
    ASSERT_TRUE(link.read_frames([](const auto& f) { return count_of(f, CLOSE) == 1; })) << link.broken();
    EXPECT_EQ(close_code(link.frames().back()), fault.code);
    EXPECT_TRUE(wait_for_log([](const std::string& m) { return m == "[buttplug] server stopped"; }, 3000));
    EXPECT_TRUE(eventually([] { return with_state([](const auto& s) { return !s.browser_tx; }); }, 3000));
    EXPECT_FALSE(testing_support::can_connect("127.0.0.1", game_port));
    const auto lines = messages_since();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[buttplug] browser /game-link disconnected, shutting server down"),
              lines.end());
  }
}

TEST_F(WebSocketSessions, HandshakeRefusalsCarryNoServerField) {
  auto link = open_link();
  const unsigned short game_port = enable_server(*link);
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string requests[] = {
      "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",                       // no Host
      "GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 12\r\n\r\n",            // old version
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",                                                        // no upgrade
      "POST / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",           // not a GET
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    const auto responses = testing_support::parse_responses(testing_support::raw_exchange(game_port, request, 5000));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_GE(responses[0].status, 400);
    EXPECT_FALSE(responses[0].header("server")) << *responses[0].header("server");
  }
}

}  // namespace
