// WebSockets on Beast: sessions taken over from an HTTP connection after its
// 101 answer, and those accepted on a plain listener.
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "http/answer_filter.hpp"
#include "http/connection.hpp"
#include "http/listener.hpp"
#include "platform/runtime.hpp"

namespace http {

namespace websocket = boost::beast::websocket;
using namespace detail;

namespace {

// The first read of a message, before its size is known.
constexpr std::size_t READ_START = 4096;

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(beast::tcp_stream stream, Peer peer, std::unique_ptr<detail::ConnectionTable::Slot> slot)
      : ws_(std::move(stream)), peer_(std::move(peer)), slot_(std::move(slot)), close_deadline_(ws_.get_executor()) {
    // Beast starts to write a Close frame (after a protocol error, in answer
    // to the peer's, or for close()): from then on the session has a deadline.
    ws_.next_layer().on_close_frame([this] { start_close_deadline(); });
  }

  websocket::stream<detail::AnswerFilter>& ws() { return ws_; }

  // The message is read into its own text. Once a frame's head has come,
  // the rest of that frame is taken from the WebSocket message budget and
  // allocated at once (a connection waiting for its next message holds
  // nothing); a message that would pass the budget is refused.
  asio::awaitable<std::optional<Message>> receive() override {
    Message message{Kind::Text, {}};
    std::array<char, READ_START> first;
    auto [first_ec, first_n] = co_await ws_.async_read_some(asio::buffer(first), tuple_awaitable);
    if (first_ec == websocket::error::closed) co_return Message{Kind::Close, {}};
    if (first_ec) co_return std::nullopt;
    bool taken = message.hold.grow(first_n);
    if (taken) message.data.assign(first.data(), first_n);
    std::size_t filled = first_n;
    while (taken && !ws_.is_message_done()) {
      const std::size_t rest = std::clamp<std::size_t>(ws_.read_size_hint(READ_START), 1, WEBSOCKET_MAX_MESSAGE);
      if (filled + rest > message.data.size()) {
        // A text grows to at least twice its capacity: that is what it costs.
        const std::size_t want = std::max(filled + rest, 2 * message.data.capacity());
        if (want > message.hold.bytes() && !message.hold.grow(want - message.hold.bytes())) {
          taken = false;
          break;
        }
        message.data.resize(filled + rest);
      }
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(message.data.data() + filled, rest), tuple_awaitable);
      filled += n;
      if (ec == websocket::error::closed) co_return Message{Kind::Close, {}};
      if (ec) co_return std::nullopt;
    }
    if (!taken) {
      message = Message{Kind::Text, {}};  // what was read goes back while the close is under way
      co_await refuse_busy();
      co_return std::nullopt;
    }
    message.data.resize(filled);
    message.kind = ws_.got_text() ? Kind::Text : Kind::Binary;
    co_return message;
  }

  asio::awaitable<bool> send_text(std::string text) override { co_return co_await send_text_view(text); }

  asio::awaitable<bool> send_text_view(std::string_view text) override {
    std::array<char, 10> head{};
    const std::size_t head_size = text_frame_head(text.size(), head.data());
    co_return co_await write_frames(asio::buffer(head.data(), head_size), asio::buffer(text));
  }

  // The messages as whole frames, built here and handed to the socket in one
  // write: one wake-up for the lot instead of several per message, which is
  // what keeps a busy writer from falling behind.
  asio::awaitable<bool> send_texts(std::vector<std::string> texts) override {
    std::size_t total = 0;
    for (const auto& text : texts) total += text.size() + 10;
    std::string wire;
    wire.reserve(total);
    std::array<char, 10> head{};
    for (const auto& text : texts) {
      wire.append(head.data(), text_frame_head(text.size(), head.data()));
      wire += text;
    }
    co_return co_await write_frames(asio::buffer(wire), asio::const_buffer());
  }

  asio::awaitable<void> close() override {
    // Beast's Close frame goes through the write gate like every other write.
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::none, tuple_awaitable);
  }

  // Closes with "try again later"; what the peer still sends of its message
  // is read and dropped until its close arrives (or the close timeout).
  asio::awaitable<void> refuse_busy() {
    if (ws_.is_open()) {
      co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(WEBSOCKET_BUSY_CLOSE_CODE)),
                               tuple_awaitable);
    }
  }

  void drop() override {
    asio::post(ws_.get_executor(), [self = self_] {
      if (auto s = self.lock()) s->shut();
    });
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }
  Peer peer() const override { return peer_; }

  std::weak_ptr<BeastWebSocket> self_;

 private:
  void shut() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Ends the session once the close timeout has passed: its socket closes, so
  // that the reader's wait for the peer's answer (or for the end of its
  // stream) ends too.
  void start_close_deadline() {
    if (closing_) return;
    closing_ = true;
    close_deadline_.expires_after(detail::close_timeout());
    close_deadline_.async_wait([self = self_](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = self.lock()) s->shut();
    });
  }

  // Writes frames through the write gate, which Beast's own writes (pongs,
  // Close frames) take too, so that they never land inside ours. Nothing is
  // written once a Close frame has gone. Returns once everything is written
  // (or the socket failed).
  asio::awaitable<bool> write_frames(asio::const_buffer first, asio::const_buffer second) {
    auto& gate = ws_.next_layer();
    if (!gate.try_lock()) co_await gate.wait_lock();
    bool ok = false;
    if (ws_.is_open() && !closing_) ok = co_await send_now(beast::get_lowest_layer(ws_).socket(), first, second);
    gate.unlock();
    co_return ok;
  }

  // The head of an unmasked text frame that holds a whole message; its size.
  static std::size_t text_frame_head(std::uint64_t length, char* out) {
    std::size_t n = 0;
    out[n++] = static_cast<char>(0x81);  // FIN, text
    if (length < 126) {
      out[n++] = static_cast<char>(length);
    } else if (length <= 0xFFFF) {
      out[n++] = static_cast<char>(126);
      for (int shift = 8; shift >= 0; shift -= 8) out[n++] = static_cast<char>((length >> shift) & 0xFF);
    } else {
      out[n++] = static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<char>((length >> shift) & 0xFF);
    }
    return n;
  }

  platform::CountedConnection counted_;
  websocket::stream<detail::AnswerFilter> ws_;
  Peer peer_;
  // The connection's place in its listener's table, held while the socket is open.
  std::unique_ptr<detail::ConnectionTable::Slot> slot_;
  // On the strand: a Close frame has gone (or is going) out.
  bool closing_ = false;
  asio::steady_timer close_deadline_;
};

// A 30 s limit on the opening handshake (the closing one has the close
// timeout); no idle time-out and no pings of our own. Beast writes no messages.
void configure_session(websocket::stream<detail::AnswerFilter>& ws) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(WEBSOCKET_MAX_MESSAGE);
}

// Sec-WebSocket-Accept: base64 of the SHA-1 of the key and the protocol's GUID.
std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input = std::string(key) + std::string(GUID);
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, input.data(), input.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

}  // namespace

asio::awaitable<void> detail::take_over(std::shared_ptr<Connection> c, Request& req, Response res) {
  c->taken = true;
  auto ws = std::make_shared<BeastWebSocket>(std::move(c->stream), req.peer, std::move(c->slot));
  ws->self_ = ws;
  configure_session(ws->ws());
  // A client may send its first frames in the same write as the request.
  ws->ws().next_layer().preload(beast::buffers_to_string(c->buffer.data()));
  c->buffer.clear();
  // The handshake was checked before the 101 was decided and logged; Beast's own
  // stricter checks (a Host field, a key of at most 24 characters) must not turn
  // it into a refusal now. Beast gets a request that passes them, and the accept
  // value is computed here from the key the client sent.
  bhttp::request<bhttp::empty_body> upgrade_req{c->parser->get().base()};
  std::string accept = websocket_accept(upgrade_req[bhttp::field::sec_websocket_key]);
  if (!upgrade_req.count(bhttp::field::host)) upgrade_req.set(bhttp::field::host, "localhost");
  upgrade_req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  Headers extra = res.headers;
  ws->ws().set_option(websocket::stream_base::decorator([extra, accept](websocket::response_type& r) {
    for (const auto& h : extra.all()) r.set(h.name, h.value);
    r.set(bhttp::field::sec_websocket_accept, accept);
  }));
  auto [ec] = co_await ws->ws().async_accept(upgrade_req, tuple_awaitable);
  if (ec) co_return;
  // The handler travels inside the task's frame, so its captures live as long as the session.
  auto session = [](WebSocketHandler h, std::shared_ptr<WebSocket> w) -> asio::awaitable<void> { co_await h(w); };
  runtime::spawn(ws->executor(), session(std::move(res.upgrade), ws), "websocket session");
}

asio::awaitable<WebSocketAccept> accept_websocket(std::shared_ptr<TcpStream> stream) {
  auto plain = std::static_pointer_cast<PlainTcpStream>(stream);
  Peer peer = plain->peer();
  auto ws = std::make_shared<BeastWebSocket>(beast::tcp_stream(plain->take()), std::move(peer), plain->take_slot());
  ws->self_ = ws;
  configure_session(ws->ws());
  // Beast reads the request itself, so bytes that follow it stay for the first frame.
  auto [ec] = co_await ws->ws().async_accept(tuple_awaitable);
  WebSocketAccept result;
  if (ec) {
    result.error = ec.message();
    co_return result;
  }
  result.socket = std::move(ws);
  co_return result;
}

}  // namespace http
