// The Quest bridge ("/": the page, or a WebSocket relayed to a headset on
// port 23554) and the headset scan ("/scan"). Fake headsets listen on
// distinct loopback addresses 127.0.0.N:23554; the scan only ever sees an
// injected loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger.hpp"
#include "platform/host_lookup.hpp"
#include "platform/local_ip.hpp"
#include "platform/runtime.hpp"
#include "proxy/handlers.hpp"
#include "proxy/lovense.hpp"
#include "proxy/quest.hpp"
#include "support/http_client.hpp"
#include "support/server_fixture.hpp"

namespace {

using nlohmann::json;
using testing_support::TestServer;

// ---- small blocking sockets ------------------------------------------------

// Reads up to n bytes into out within the time left; false on end of stream,
// error or time-out.
bool read_exact(int fd, std::string& out, std::size_t n, int timeout_ms) {
  // One deadline covers the whole call, so a peer that trickles its bytes cannot stretch the wait:
  // each pass polls only for what is left of timeout_ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // New bytes go after what out already holds, which lets RawWs gather its response head one byte
  // at a time. On failure out keeps its enlarged size, with zero bytes in the part that was not
  // filled.
  std::size_t start = out.size();
  out.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    // The test on left comes before poll because a negative time-out would make poll wait without
    // limit.
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    ssize_t r = ::recv(fd, out.data() + start + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into a false result; without it SIGPIPE could end the whole test process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// True when the peer ends the stream (or resets it) within the time-out,
// without sending anything first.
bool sees_end(int fd, int timeout_ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  // An ended or reset stream also makes poll return, so the recv below does not block: it gives 0
  // for an orderly end, a negative value for a reset and 1 if a byte came, which counts as
  // failure.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Writes the length prefix of a headset frame, lowest byte first whatever the machine's own byte
// order: 258 becomes 02 01 00 00.
std::string le32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// A headset: listens on address:23554 and takes one connection.
class FakeHeadset {
 public:
  // A failed bind or listen does not throw but shows in bound(), which tests assert before they
  // connect. Once listen succeeds the kernel completes incoming connections by itself, so the
  // bridge can connect before accept() runs.
  explicit FakeHeadset(const std::string& address) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(proxy::QUEST_PORT);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    bound_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listen_fd_, 16) == 0;
  }
  ~FakeHeadset() {
    close_link();
    ::close(listen_fd_);
  }
  bool bound() const { return bound_; }
  // The bounded poll keeps a missing connection from hanging the test, and also lets a test show
  // that nobody connected, by expecting false after a short wait.
  bool accept(int timeout_ms = 5000) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    return fd_ >= 0;
  }
  bool send_raw(std::string_view bytes) { return write_all(fd_, bytes); }
  // "hi" goes out as 02 00 00 00 68 69. Tests that need a prefix that does not match the payload
  // build it with le32 and send_raw instead.
  bool send_frame(std::string_view payload) {
    return send_raw(le32(static_cast<std::uint32_t>(payload.size())) + std::string(payload));
  }
  // The payload of the next frame, or nothing.
  std::optional<std::string> read_frame(int timeout_ms = 5000) {
    std::string head;
    if (!read_exact(fd_, head, 4, timeout_ms)) return std::nullopt;
    std::uint32_t n = 0;
    // Rebuilds the number from the highest byte down: 05 01 00 00 gives 0, 0, 1, then 1 * 256 + 5
    // = 261. The unsigned char cast keeps bytes of 0x80 and above from being sign-extended into
    // the upper bits.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(head[i]);
    std::string payload;
    // With a length of 0 this succeeds at once, so an empty frame comes back as an empty string
    // and not as nullopt. Header and payload each get the full timeout_ms.
    if (!read_exact(fd_, payload, n, timeout_ms)) return std::nullopt;
    return payload;
  }
  bool sees_end(int timeout_ms = 5000) { return ::sees_end(fd_, timeout_ms); }
  // Resetting fd_ makes a second call harmless. The destructor relies on that, since a test may
  // have closed the link already and the number may by then belong to another socket.
  void close_link() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  bool bound_ = false;
};

// A WebSocket client that shows the frames themselves: a Close frame (and its
// payload) is told apart from a connection dropped without one.
class RawWs {
 public:
  // The default kind is End, so a bare Frame{} serves as the result for every failed read in
  // receive().
  struct Frame {
    enum Kind { Message, Close, End } kind = End;
    int opcode = 0;
    std::string data;
  };

  // Connects and performs the upgrade. Any failure leaves ok_ false, so tests assert ok() first
  // and print head() to show how far the response got.
  RawWs(unsigned short port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    // The bridge logs the client's port, so upgrade_line() needs it to name this very connection
    // in the log.
    local_port_ = ntohs(local.sin_port);
    write_all(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    while (head_.find("\r\n\r\n") == std::string::npos) {
      // Reads single bytes so that nothing beyond the blank line is taken: WebSocket frames sent
      // right behind the 101 response stay in the socket for receive().
      if (!read_exact(fd_, head_, 1, 5000)) return;
    }
    ok_ = head_.starts_with("HTTP/1.1 101");
  }
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& head() const { return head_; }
  unsigned short local_port() const { return local_port_; }

  bool send(int opcode, std::string_view payload) {
    // 0x80 is the FIN bit, so each call sends one whole, unfragmented message.
    std::string f(1, static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    // Lengths up to 125 fit in the second byte; 126 there announces a 16-bit length and 127 a
    // 64-bit one, both highest byte first. For 300 bytes this gives FE 01 2C. The 0x80 in the
    // second byte is the mask flag that client frames must carry.
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    // The key travels in the frame and the server applies the same XOR to undo it, so a fixed key
    // works: "h" (0x68) as first byte goes out as 0x68 ^ 0x11 = 0x79.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return write_all(fd_, f);
  }
  bool send_text(std::string_view t) { return send(0x1, t); }
  bool send_binary(std::string_view b) { return send(0x2, b); }
  // Close with status 1000, as browsers do.
  bool send_close() { return send(0x8, std::string("\x03\xE8", 2)); }

  // The next whole message (fragments joined) or Close frame; End when the
  // connection ends or nothing comes within the time-out.
  Frame receive(int timeout_ms = 5000) {
    // Lives across the loop so that fragments add up in it. Each read below gets the full
    // timeout_ms again, so a message in many pieces may take longer than that in total.
    Frame out;
    for (;;) {
      std::string h;
      if (!read_exact(fd_, h, 2, timeout_ms)) return Frame{};
      const bool fin = (h[0] & 0x80) != 0;
      const int opcode = h[0] & 0x0F;
      std::uint64_t n = h[1] & 0x7F;
      // 126 and 127 are markers for a longer length that follows in 2 or 8 bytes: 7E 01 2C means
      // 300. Server frames are unmasked, so no key is read after it.
      if (n >= 126) {
        std::string ext;
        if (!read_exact(fd_, ext, n == 126 ? 2 : 8, timeout_ms)) return Frame{};
        n = 0;
        for (unsigned char c : ext) n = (n << 8) | c;
      }
      std::string payload;
      if (!read_exact(fd_, payload, n, timeout_ms)) return Frame{};
      // Pings are answered with the same payload and pongs are skipped. Both may arrive between
      // the fragments of a message, so neither touches out.
      if (opcode == 0x9) {
        send(0xA, payload);
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode == 0x8) return Frame{Frame::Close, opcode, payload};
      // Continuation frames carry opcode 0, so the type given by the first fragment is kept.
      if (opcode != 0) out.opcode = opcode;
      out.data += payload;
      if (fin) {
        out.kind = Frame::Message;
        return out;
      }
    }
  }
  bool sees_end(int timeout_ms = 5000) { return ::sees_end(fd_, timeout_ms); }
  // After the closing handshake: waits for the server to end the stream, then
  // closes the socket, as browsers do.
  bool hang_up() {
    // The wait comes before the close so that the result tells whether the server ended the stream
    // itself. It is false if any further byte arrives, so read the server's Close frame first.
    // Setting fd_ to -1 afterwards keeps the destructor from closing the descriptor again.
    bool ended = sees_end();
    ::close(fd_);
    fd_ = -1;
    return ended;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  unsigned short local_port_ = 0;
  std::string head_;
};

// ---- fixture ---------------------------------------------------------------

std::shared_ptr<const http::Router> quest_router() {
  auto r = std::make_shared<http::Router>();
  // Takes every method, so a POST to "/" also reaches the handler that chooses between page and
  // bridge.
  r->any("/", proxy::ws_or_html);
  r->route("/scan", "GET", proxy::scan_quest);
  return r;
}

// Gives each test its own server, but the log and the active session slot belong to the whole
// process and outlive a test. Log checks therefore look only past a mark written in SetUp, and
// tests that care about the slot put it in a known state first or wait for their sessions to end.
class Quest : public ::testing::Test {
 protected:
  void SetUp() override {
    mark_ = "[test] start " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    logger::write_line(mark_);
  }
  // Removes the lookup that QuestScan::scan installs, so that it does not leak into the next test.
  void TearDown() override { platform::set_local_ipv4_lookup(nullptr); }

  // Log messages since this test began.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& m : testing_support::recent_messages()) {
      // Dropping everything at each mark leaves just what followed the last one, so counts in a
      // test start from zero.
      if (m == mark_) out.clear();
      else out.push_back(m);
    }
    return out;
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (auto& m : lines()) n += m == line;
    return n;
  }
  // Needed because the server logs from its own threads, perhaps after the client has seen the
  // matching socket event. It is satisfied by n or more lines; use count() where the exact number
  // matters.
  bool wait_count(const std::string& line, std::size_t n, int timeout_ms = 5000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count(line) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Whether `expected` appears in the log in this order (other lines between).
  bool in_order(const std::vector<std::string>& expected) const {
    auto all = lines();
    // Moves on only at a match: expecting {a, c} in a log of a, b, c ends with i at 2 and
    // succeeds, while c before a stops at 1.
    std::size_t i = 0;
    for (auto& m : all)
      if (i < expected.size() && m == expected[i]) ++i;
    return i == expected.size();
  }
  // Reads the slot under its mutex and returns a shared pointer, so the queue stays alive for the
  // comparison even if a session clears the slot meanwhile.
  std::shared_ptr<proxy::LovenseQueue> active() {
    auto& slot = proxy::ACTIVE_WS();
    std::lock_guard lock(slot.mutex);
    return slot.queue;
  }
  // Keeps only the intensities, in queue order. at() throws if a message lacks the field, which
  // fails the test.
  std::vector<std::int64_t> polled() {
    std::vector<std::int64_t> out;
    for (auto& m : proxy::drain_pending_lovense()) out.push_back(m.at("intensity").get<std::int64_t>());
    return out;
  }
  // A session to a headset that has taken the TCP connection and registered.
  bool open_session(RawWs& ws, FakeHeadset& headset, std::size_t registered_before) {
    // registered_before is how many sessions this test has already seen registered, so a second
    // session passes 1 and waits for two lines. Without that wait a test could call proxy::forward
    // before the session's queue is in the slot.
    return ws.ok() && headset.accept() && wait_count(REGISTERED, registered_before + 1);
  }

  static constexpr const char* REGISTERED =
      "[ws] session registered as ACTIVE_WS, Lovense commands will be forwarded live";
  static constexpr const char* CLOSED = "[ws] WS session closed, ACTIVE_WS cleared";

  TestServer server_{quest_router()};
  std::string mark_;
};

// target is in the form debug_option() writes: None, or Some("...") with the quotes.
std::string upgrade_line(const RawWs& ws, const std::string& target) {
  return "[ws] upgrade from 127.0.0.1:" + std::to_string(ws.local_port()) + ", target Quest IP: " + target;
}

// ---- the page and the target address ----------------------------------------

TEST_F(Quest, AnythingButAHandshakeGetsThePage) {
  const std::string page =
      "<!doctype html><html><body><h2>Quillamore Helper</h2><p>Running on port 8765. v0.2.20.</p>"
      "<p>This is a local bridge for the Quillamore web app. Visit <a href=\"https://quillamore.app\">"
      "quillamore.app</a> in your browser.</p></body></html>";
  testing_support::HttpRequest get;
  testing_support::HttpRequest post;
  post.method = "POST";
  // An ip parameter alone must not start a session; only a full handshake may.
  post.target = "/?ip=127.0.0.40";
  post.body = "x";
  testing_support::HttpRequest no_key;  // handshake without its key
  no_key.target = "/?ip=127.0.0.40";
  // Everything else an upgrade needs is here, with "Upgrade" as one item of a list, so the missing
  // key alone decides the outcome.
  no_key.headers = {{"connection", "close, Upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"}};
  for (const auto* request : {&get, &post, &no_key}) {
    auto r = testing_support::http_request("127.0.0.1", server_.port(), *request);
    EXPECT_EQ(r.status, 200) << request->method;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/html");
    EXPECT_EQ(r.body, page);
  }
  for (auto& m : lines()) EXPECT_FALSE(m.starts_with("[ws]")) << m;
}

TEST(QuestTarget, FirstIpPartDecodedAndWrittenInDebugForm) {
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> ip;
  };
  // The name must match exactly, case included, so IP and xip are passed over. A bare "ip" counts
  // as absent, while "ip=" gives an empty string, which is still a target. Only percent escapes
  // are decoded: %32%30 becomes "20", but "+" stays a plus, and a later "=" belongs to the value.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"token=abc", std::nullopt},
      {"ip", std::nullopt},
      {"IP=1.2.3.4", std::nullopt},
      {"xip=1&ip=2", "2"},
      {"token=a&ip=10.0.0.%32%30&ip=3", "10.0.0.20"},
      {"ip=%zz&ip=1.2.3.4", std::nullopt},  // the first ip part counts, and it does not decode
      {"ip=", ""},
      {"ip=a+b=c", "a+b=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::quest_target_ip(c.query), c.ip) << c.query.value_or("(none)");

  EXPECT_EQ(proxy::debug_option(std::nullopt), "None");
  EXPECT_EQ(proxy::debug_option("192.168.1.20"), "Some(\"192.168.1.20\")");
  EXPECT_EQ(proxy::debug_option(std::string("a\"b\\c\td\ne\rf\x01g\0", 14)),
            "Some(\"a\\\"b\\\\c\\td\\ne\\rf\\u{1}g\\0\")");
}

// ---- sessions that never reach a headset ---------------------------------------

TEST_F(Quest, WithoutAnAddressTheSocketIsDropped) {
  // A queue registered beforehand shows whether the session touched the slot: active() must still
  // return this same pointer at the end, neither replaced nor cleared.
  auto sentinel = std::make_shared<proxy::LovenseQueue>(runtime::io().get_executor());
  proxy::register_active_ws(sentinel);
  // Three ways to have no address: no query, a query without ip, and an ip that does not decode.
  for (const std::string target : {"/", "/?token=abc", "/?ip=%zz"}) {
    RawWs ws(server_.port(), target);
    ASSERT_TRUE(ws.ok()) << ws.head();
    EXPECT_EQ(ws.receive().kind, RawWs::Frame::End) << target;  // no Close frame
    EXPECT_TRUE(in_order({upgrade_line(ws, "None"), "[ws] WS open without ?ip=, closing"})) << target;
  }
  EXPECT_EQ(active(), sentinel);
  for (auto& m : lines()) EXPECT_FALSE(m.starts_with("[ws] connecting")) << m;
}

TEST_F(Quest, UnreachableHeadsetDropsTheSocket) {
  auto sentinel = std::make_shared<proxy::LovenseQueue>(runtime::io().get_executor());
  proxy::register_active_ws(sentinel);
  RawWs ws(server_.port(), "/?token=abc&ip=127.0.0.22");  // nothing listens there
  ASSERT_TRUE(ws.ok()) << ws.head();
  EXPECT_EQ(ws.receive().kind, RawWs::Frame::End);
  EXPECT_TRUE(in_order({upgrade_line(ws, "Some(\"127.0.0.22\")"), "[ws] connecting to Quest at \"127.0.0.22\":23554",
                        "[ws] could not reach Quest at \"127.0.0.22\":23554: Connection refused (os error 111)"}));
  EXPECT_EQ(count("[ws] Quest TCP connected"), 0u);
  EXPECT_EQ(count(CLOSED), 0u);
  EXPECT_EQ(active(), sentinel);
}

// ---- targets that are not address literals -------------------------------------

// Names meet a fake resolver (never the machine's, which may ask a DNS server
// elsewhere); "localhost" alone is left to the system, which reads it from
// /etc/hosts.
class QuestNames : public Quest {
 protected:
  void SetUp() override {
    Quest::SetUp();
    // The lookup can run on a server thread while the test reads asked_, so both sides take
    // mutex_. It notes each host before searching, unknown ones included, which lets tests check
    // the exact string that was passed.
    platform::set_host_lookup([this](const std::string& host) {
      std::lock_guard lock(mutex_);
      asked_.push_back(host);
      auto it = names_.find(host);
      if (it != names_.end()) return it->second;
      return platform::HostAddresses{{}, "failed to lookup address information: Name or service not known"};
    });
  }
  void TearDown() override {
    // The lookup captures this. The server belongs to the base fixture and is destroyed after the
    // members here, so the lookup must go before they do.
    platform::set_host_lookup(nullptr);
    Quest::TearDown();
  }
  // An empty list stands for a lookup that succeeds without finding an address. That differs from
  // a host never named here, for which the lookup returns an error text.
  void name(const std::string& host, std::vector<std::string> addresses) {
    platform::HostAddresses entry;
    for (auto& a : addresses) entry.addresses.push_back(boost::asio::ip::make_address(a));
    std::lock_guard lock(mutex_);
    names_[host] = entry;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // The bridge still serves after a session ended badly.
  void expect_still_serving() {
    auto r = testing_support::http_get(server_.port(), "/");
    EXPECT_EQ(r.status, 200);
  }

  std::mutex mutex_;
  std::map<std::string, platform::HostAddresses> names_;
  std::vector<std::string> asked_;
};

TEST_F(QuestNames, UnreachableNamesEmptyAndPaddedTargetsDropTheSocket) {
  name("quest.local", {"127.0.0.34", "127.0.0.38"});  // nothing listens on either
  name("", {});
  struct Case {
    const char* query;
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"ip=quest.local", "\"quest.local\":23554", "Connection refused (os error 111)"},
      {"ip=", "\"\":23554", "could not resolve to any address"},
      {"ip=127.0.0.2%20", "\"127.0.0.2 \":23554", "failed to lookup address information: Name or service not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    RawWs ws(server_.port(), std::string("/?") + c.query);
    ASSERT_TRUE(ws.ok()) << ws.head();
    EXPECT_EQ(ws.receive().kind, RawWs::Frame::End);
    EXPECT_TRUE(wait_count("[ws] could not reach Quest at " + c.target + ": " + c.error, 1));
    EXPECT_TRUE(in_order({"[ws] connecting to Quest at " + c.target,
                          "[ws] could not reach Quest at " + c.target + ": " + c.error}));
  }
  // A padded literal is not an address literal: it goes to the resolver as it stands.
  EXPECT_EQ(asked(), (std::vector<std::string>{"quest.local", "", "127.0.0.2 "}));
  EXPECT_EQ(count("[ws] Quest TCP connected"), 0u);
  expect_still_serving();
}

TEST_F(QuestNames, LocalhostThroughTheSystemResolver) {
  platform::set_host_lookup(nullptr);
  RawWs ws(server_.port(), "/?ip=localhost");  // nothing listens on 23554 in the test's namespace
  ASSERT_TRUE(ws.ok()) << ws.head();
  EXPECT_EQ(ws.receive().kind, RawWs::Frame::End);
  EXPECT_TRUE(testing_support::wait_for_log(
      [](const std::string& m) { return m.starts_with("[ws] could not reach Quest at \"localhost\":23554: "); }));
  EXPECT_EQ(count("[ws] Quest TCP connected"), 0u);
  expect_still_serving();
}

TEST_F(QuestNames, EveryResolvedAddressIsTriedInTurn) {
  FakeHeadset headset("127.0.0.35");
  ASSERT_TRUE(headset.bound());
  name("quest.local", {"127.0.0.36", "127.0.0.35"});  // the first refuses
  RawWs ws(server_.port(), "/?ip=quest.local");
  ASSERT_TRUE(open_session(ws, headset, 0));
  EXPECT_TRUE(in_order({"[ws] connecting to Quest at \"quest.local\":23554", "[ws] Quest TCP connected", REGISTERED}));
  ASSERT_TRUE(headset.send_frame("hi"));
  EXPECT_EQ(ws.receive().data, "hi");
  headset.close_link();
  EXPECT_EQ(ws.receive().kind, RawWs::Frame::Close);
  ASSERT_TRUE(ws.send_close());
  EXPECT_TRUE(ws.hang_up());
  EXPECT_TRUE(wait_count(CLOSED, 1));
}

TEST_F(QuestNames, TargetHoldingANulIsRefused) {
  FakeHeadset headset("127.0.0.37");
  ASSERT_TRUE(headset.bound());
  for (const std::string value : {"127.0.0.37%00junk", "127.0.0.37%00", "%5B::1%00%5D"}) {
    SCOPED_TRACE(value);
    RawWs ws(server_.port(), "/?ip=" + value);
    ASSERT_TRUE(ws.ok()) << ws.head();
    EXPECT_EQ(ws.receive().kind, RawWs::Frame::End);
  }
  EXPECT_FALSE(headset.accept(200));
  const std::string refused = ": host name contains a NUL byte";
  // The NUL is shown escaped, inside the quotes.
  for (const std::string target : {R"("127.0.0.37\0junk")", R"("127.0.0.37\0")", R"("[::1\0]")"}) {
    EXPECT_EQ(count("[ws] could not reach Quest at " + target + ":23554" + refused), 1u) << target.size();
  }
  EXPECT_EQ(count(REGISTERED), 0u);
  EXPECT_TRUE(asked().empty());
}

// ---- relaying ----------------------------------------------------------------

TEST_F(Quest, RelaysFramesBothWays) {
  FakeHeadset headset("127.0.0.23");
  ASSERT_TRUE(headset.bound());
  RawWs ws(server_.port(), "/?token=abc&ip=127.0.0.23");
  ASSERT_TRUE(open_session(ws, headset, 0));
  EXPECT_TRUE(in_order({upgrade_line(ws, "Some(\"127.0.0.23\")"), "[ws] connecting to Quest at \"127.0.0.23\":23554",
                        "[ws] Quest TCP connected", REGISTERED}));

  // Web app to headset: text, empty text (four zero bytes), binary.
  ASSERT_TRUE(ws.send_text("hello"));
  ASSERT_TRUE(ws.send_text(""));
  ASSERT_TRUE(ws.send_binary(std::string("\0\1\xFF", 3)));
  EXPECT_EQ(headset.read_frame(), "hello");
  EXPECT_EQ(headset.read_frame(), "");
  EXPECT_EQ(headset.read_frame(), std::string("\0\1\xFF", 3));

  // Headset to web app: text messages, invalid UTF-8 replaced, the largest frame.
  const std::string big(proxy::QUEST_FRAME_MAX, 'q');
  ASSERT_TRUE(headset.send_frame("hi"));
  ASSERT_TRUE(headset.send_frame("a\xFF" "b\xC3"));
  ASSERT_TRUE(headset.send_frame(big));
  for (const std::string expected : {std::string("hi"), std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD"), big}) {
    auto m = ws.receive();
    ASSERT_EQ(m.kind, RawWs::Frame::Message);
    EXPECT_EQ(m.opcode, 0x1);
    EXPECT_TRUE(m.data == expected) << m.data.size();
  }

  // The web app closes: the headset sees the end of the stream; the session
  // ends once the headset closes too.
  ASSERT_TRUE(ws.send_close());
  EXPECT_EQ(ws.receive().kind, RawWs::Frame::Close);
  EXPECT_TRUE(ws.hang_up());
  EXPECT_TRUE(headset.sees_end());
  EXPECT_EQ(count(CLOSED), 0u);
  headset.close_link();
  EXPECT_TRUE(wait_count(CLOSED, 1));
  EXPECT_EQ(active(), nullptr);
}

TEST_F(Quest, OutOfRangeHeadsetLengthClosesTheWebSocket) {
  struct Case {
    const char* address;
    std::uint32_t length;
  };
  // The two values just outside the accepted range of 1 to QUEST_FRAME_MAX. Zero is refused only
  // from the headset: towards it, an empty message is relayed as a zero length.
  const Case cases[] = {{"127.0.0.24", 0}, {"127.0.0.25", proxy::QUEST_FRAME_MAX + 1}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    FakeHeadset headset(c.address);
    ASSERT_TRUE(headset.bound());
    RawWs ws(server_.port(), std::string("/?ip=") + c.address);
    ASSERT_TRUE(open_session(ws, headset, i));
    // Only three bytes follow the prefix, so the bridge must decide from the length alone and not
    // wait for a payload that never comes.
    ASSERT_TRUE(headset.send_raw(le32(c.length) + "xyz"));
    auto m = ws.receive();
    EXPECT_EQ(m.kind, RawWs::Frame::Close) << c.length;
    EXPECT_EQ(m.data, "") << "a Close frame without a status code";
    ASSERT_TRUE(ws.send_close());
    EXPECT_TRUE(ws.hang_up());
    // The headset has not closed its side, yet the session ends, unlike after a close by the web
    // app. sees_end() also accepts a reset, which can occur if "xyz" was left unread.
    EXPECT_TRUE(headset.sees_end());
    EXPECT_TRUE(wait_count(CLOSED, i + 1));
  }
}

// ---- the Lovense road ----------------------------------------------------------

TEST_F(Quest, LovenseMessagesGoLiveThenToThePollQueueOnceTheWebAppCloses) {
  FakeHeadset headset("127.0.0.26");
  ASSERT_TRUE(headset.bound());
  RawWs ws(server_.port(), "/?ip=127.0.0.26");
  ASSERT_TRUE(open_session(ws, headset, 0));

  proxy::forward(50);
  auto m = ws.receive();
  ASSERT_EQ(m.kind, RawWs::Frame::Message);
  EXPECT_EQ(m.opcode, 0x1);
  EXPECT_EQ(m.data, R"({"action":"vibrate","intensity":50,"lovense":true})");
  // A message delivered live must not be queued for polling as well.
  EXPECT_TRUE(polled().empty());

  // The web app has gone but the headset still holds the session: the
  // registration stands, yet the session takes no more messages.
  ASSERT_TRUE(ws.send_close());
  EXPECT_EQ(ws.receive().kind, RawWs::Frame::Close);
  EXPECT_TRUE(ws.hang_up());
  ASSERT_TRUE(headset.sees_end());
  proxy::forward(20);
  // Shows that 20 was sent while the session was still registered, so it had to be turned away by
  // the session's queue and not by an empty slot.
  EXPECT_EQ(count(CLOSED), 0u);

  headset.close_link();
  ASSERT_TRUE(wait_count(CLOSED, 1));
  proxy::forward(30);
  // 20 met a session that no longer took messages and 30 met no session at all; both end up on the
  // poll queue, in the order sent.
  EXPECT_EQ(polled(), (std::vector<std::int64_t>{20, 30}));
}

TEST_F(Quest, AnEndingSessionLeavesANewerRegistrationInPlace) {
  FakeHeadset headset_a("127.0.0.27");
  FakeHeadset headset_b("127.0.0.28");
  ASSERT_TRUE(headset_a.bound() && headset_b.bound());
  RawWs a(server_.port(), "/?ip=127.0.0.27");
  ASSERT_TRUE(open_session(a, headset_a, 0));
  RawWs b(server_.port(), "/?ip=127.0.0.28");
  // B's registration replaces A's in the single slot while A is still running.
  ASSERT_TRUE(open_session(b, headset_b, 1));

  // A ends (web app first, then its headset).
  ASSERT_TRUE(a.send_close());
  EXPECT_EQ(a.receive().kind, RawWs::Frame::Close);
  EXPECT_TRUE(a.hang_up());
  ASSERT_TRUE(headset_a.sees_end());
  headset_a.close_link();
  ASSERT_TRUE(wait_count(CLOSED, 1));

  // A logged its closing line, but the slot holds B's queue, so A must leave it alone. Clearing it
  // regardless would send the 40 below to the poll queue instead of to B.
  EXPECT_NE(active(), nullptr);
  proxy::forward(40);
  auto m = b.receive();
  ASSERT_EQ(m.kind, RawWs::Frame::Message);
  EXPECT_EQ(json::parse(m.data).at("intensity"), 40);
  EXPECT_TRUE(polled().empty());

  // B ends from the headset's side: its web app gets a Close frame.
  headset_b.close_link();
  EXPECT_EQ(b.receive().kind, RawWs::Frame::Close);
  ASSERT_TRUE(b.send_close());
  EXPECT_TRUE(b.hang_up());
  ASSERT_TRUE(wait_count(CLOSED, 2));
  EXPECT_EQ(active(), nullptr);
  proxy::forward(10);
  EXPECT_EQ(polled(), (std::vector<std::int64_t>{10}));
}

// ---- the scan ------------------------------------------------------------------

class QuestScan : public Quest {
 protected:
  // Runs GET "/scan" with the local address lookup replaced. Refuses to scan
  // (and fails) unless the replacement is in force and names a loopback address.
  std::optional<json> scan(std::optional<std::string> local) {
    // Shared with the lookup because that stays installed until TearDown, after this function has
    // returned; atomic because the server calls it from another thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    platform::set_local_ipv4_lookup([calls, local] {
      ++*calls;
      return local;
    });
    // Calling the lookup here proves that the replacement is in force before any probe goes out:
    // it must return local and have run exactly once.
    if (platform::local_ipv4() != local || calls->load() != 1) {
      ADD_FAILURE() << "the local address lookup is not replaced; not scanning";
      return std::nullopt;
    }
    in_addr parsed{};
    // Text that is not an IPv4 address passes this guard, so the "not an address" case can reach
    // the handler.
    if (local && ::inet_pton(AF_INET, local->c_str(), &parsed) == 1 && !local->starts_with("127.")) {
      ADD_FAILURE() << "refusing to scan outside loopback: " << *local;
      return std::nullopt;
    }
    auto r = testing_support::http_get(server_.port(), "/scan");
    // One call from the guard above and one from the handler.
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    // Parses without exceptions, so a body that is not JSON fails the caller's comparison instead
    // of throwing.
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(QuestScan, LowestAnsweringHostWins) {
  // Headsets on .30 and .12 of their own /24, so that no other test's fake
  // headset can answer.
  FakeHeadset high("127.0.9.30");
  FakeHeadset low("127.0.9.12");
  ASSERT_TRUE(high.bound() && low.bound());
  // Both headsets answer, and .30 was started first, so neither starting order nor a lone answer
  // explains the result.
  EXPECT_EQ(scan("127.0.9.5"), json({{"ip", "127.0.9.12"}}));
  // The machine's own host number is not probed.
  EXPECT_EQ(scan("127.0.9.12"), json({{"ip", "127.0.9.30"}}));
}

TEST_F(QuestScan, NoHeadsetOrNoAddressAnswersNull) {
  // The "ip" key stays in the answer with a null value; it is not left out.
  const json none = {{"ip", nullptr}};
  EXPECT_EQ(scan("127.0.8.5"), none);  // nothing listens on 127.0.8.0/24
  EXPECT_EQ(scan(std::nullopt), none);
  EXPECT_EQ(scan("not an address"), none);
}

}  // namespace

// Messages queued faster than they are written go out together; each stays a
// message of its own, whole and in order, beside large headset frames of
// multi-byte text, and also after the web app has sent a ping (which the
// WebSocket layer answers by a write of its own). Half of each flood comes
// from a worker, as game requests do, where a message may run the sender at
// once; the other half from a thread of its own.
TEST_F(Quest, QueuedLovenseMessagesArriveWholeAndInOrderBesideHeadsetFrames) {
  FakeHeadset headset("127.0.0.29");
  ASSERT_TRUE(headset.bound());
  RawWs ws(server_.port(), "/?ip=127.0.0.29");
  ASSERT_TRUE(open_session(ws, headset, 0));

  std::string text;
  while (text.size() < 300'000) text += "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ";
  constexpr int BEFORE_PING = 3000, AFTER_PING = 500;
  auto flood = [](int from, int to) {
    const int half = from + (to - from) / 2;
    std::promise<void> worker_done;
    boost::asio::post(runtime::io(), [&] {
      for (int i = from; i < half; ++i) proxy::forward(i % 101);
      worker_done.set_value();
    });
    worker_done.get_future().wait();
    for (int i = half; i < to; ++i) proxy::forward(i % 101);
  };
  std::thread headset_frames([&] {
    for (int k = 0; k < 3; ++k) headset.send_frame(text);
  });
  flood(0, BEFORE_PING);
  headset_frames.join();

  int next = 0, frames = 0;
  auto take = [&](int until) {
    while (next < until) {
      auto m = ws.receive();
      ASSERT_EQ(m.kind, RawWs::Frame::Message) << next;
      ASSERT_EQ(m.opcode, 0x1);
      if (m.data.size() == text.size()) {
        ASSERT_TRUE(m.data == text);
        ++frames;
        continue;
      }
      ASSERT_EQ(m.data, json({{"action", "vibrate"}, {"intensity", next % 101}, {"lovense", true}}).dump());
      ++next;
    }
  };
  take(BEFORE_PING);

  ASSERT_TRUE(ws.send(0x9, "are you there"));
  flood(BEFORE_PING, BEFORE_PING + AFTER_PING);
  take(BEFORE_PING + AFTER_PING);
  while (frames < 3) {
    auto m = ws.receive();
    ASSERT_EQ(m.kind, RawWs::Frame::Message);
    ASSERT_TRUE(m.data == text) << m.data.size();
    ++frames;
  }
  EXPECT_TRUE(polled().empty());

  headset.close_link();
  EXPECT_EQ(ws.receive().kind, RawWs::Frame::Close);
  ASSERT_TRUE(ws.send_close());
  EXPECT_TRUE(ws.hang_up());
  ASSERT_TRUE(wait_count(CLOSED, 1));
}
