// Listeners, connections and WebSockets on Boost.Beast. This is the only
// translation unit of the program that includes Beast.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "http/answer_filter.hpp"
#include "http/http.hpp"
#include "platform/heap_trim.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Bodies are read whole and kept up to this size (the largest limit any layer
// asks for, plus one byte to tell "too long"); bytes past it are drained.
constexpr std::size_t KEEP_LIMIT = 4 * MiB + 1;
// A body longer than this is not drained: the connection is closed after the answer.
constexpr std::size_t DRAIN_LIMIT = 64 * MiB;
constexpr std::size_t HEADER_LIMIT = 64 * 1024;

Peer to_peer(const tcp::endpoint& ep) {
  Peer p;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  p.address = addr.to_string();
  p.v6 = addr.is_v6();
  p.port = ep.port();
  return p;
}

}  // namespace

namespace detail {

// The body bytes a request kept, how many arrived in all, and why reading stopped.
struct RawBody {
  std::string kept;
  std::size_t total = 0;
  std::string error;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  platform::CountedConnection counted;  // a burst's end gives its memory back
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  bool taken = false;  // the socket became a WebSocket
  bool broken = false;  // the body could not be read: close after the answer

  std::optional<RawBody> raw;

  void reset_for_request() {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(HEADER_LIMIT);
    raw.reset();
  }

  asio::awaitable<void> read_raw(std::size_t keep, std::size_t cap) {
    raw.emplace();
    if (parser->is_done()) co_return;
    if (auto expect = parser->get()[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(CONTINUE.data(), CONTINUE.size()), tuple_awaitable);
      if (ec) {
        raw->error = ec.message();
        broken = true;
        co_return;
      }
    }
    std::array<char, 64 * 1024> chunk;
    while (!parser->is_done()) {
      auto& body = parser->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, *parser, tuple_awaitable);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = chunk.size() - body.size;
      if (ec) {
        raw->error = ec.message();
        broken = true;
        co_return;
      }
      raw->total += got;
      if (raw->kept.size() < keep) raw->kept.append(chunk.data(), std::min(got, keep - raw->kept.size()));
      if (raw->total > cap) {
        raw->error = "length limit exceeded";
        broken = true;
        co_return;
      }
    }
  }

  // Whether body bytes are still to be read. A request without a body never
  // enters read_raw, whose frame holds a 64 KiB buffer.
  bool body_unread() {
    if (!raw && parser->is_done()) raw.emplace();
    return !raw;
  }

  asio::awaitable<BodyResult> read_body(std::size_t limit) {
    if (body_unread()) co_await read_raw(std::max(KEEP_LIMIT, limit + 1), DRAIN_LIMIT);
    BodyResult r;
    if (!raw->error.empty()) {
      r.ok = false;
      r.error = raw->error;
    } else if (raw->total > limit) {
      r.ok = false;
      r.error = "length limit exceeded";
    } else {
      r.bytes = raw->kept;
    }
    co_return r;
  }
};

}  // namespace detail

asio::awaitable<BodyResult> Request::read_body(std::size_t limit) {
  if (buffered_body) {
    BodyResult r;
    if (buffered_body->size() > limit) {
      r.ok = false;
      r.error = "length limit exceeded";
    } else {
      r.bytes = *buffered_body;
    }
    co_return r;
  }
  if (!connection) co_return BodyResult{};
  co_return co_await connection->read_body(limit);
}

void Request::set_body(std::string bytes) { buffered_body = std::move(bytes); }

bool Request::upgradable() const { return connection && version == 11 && !connection->taken; }

namespace {

void set_cork(tcp::socket& socket, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(beast::tcp_stream stream, Peer peer)
      : ws_(std::move(stream)), peer_(std::move(peer)), write_lock_(ws_.get_executor(), 1) {
    write_lock_.try_send(boost::system::error_code{});
  }

  websocket::stream<detail::AnswerFilter>& ws() { return ws_; }

  asio::awaitable<std::optional<Message>> receive() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, tuple_awaitable);
    if (ec == websocket::error::closed) co_return Message{Kind::Close, {}};
    if (ec) co_return std::nullopt;
    co_return Message{ws_.got_text() ? Kind::Text : Kind::Binary, beast::buffers_to_string(buf.data())};
  }

  asio::awaitable<bool> send_text(std::string text) override {
    co_await lock();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
    unlock();
    co_return !ec;
  }

  asio::awaitable<bool> send_texts(std::vector<std::string> texts) override {
    co_await lock();
    // Corked, the messages leave in as few segments as they fill, and the
    // peer is woken once for all of them.
    auto& socket = beast::get_lowest_layer(ws_).socket();
    const bool cork = texts.size() > 1;
    if (cork) set_cork(socket, true);
    bool ok = true;
    ws_.text(true);
    for (const auto& text : texts) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
      if (ec) {
        ok = false;
        break;
      }
    }
    if (cork) set_cork(socket, false);
    unlock();
    co_return ok;
  }

  asio::awaitable<void> close() override {
    co_await lock();
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::none, tuple_awaitable);
    unlock();
  }

  void drop() override {
    asio::post(ws_.get_executor(), [self = weak_from_this_impl()] {
      if (auto s = self.lock()) {
        boost::system::error_code ec;
        beast::get_lowest_layer(s->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(s->ws_).socket().close(ec);
      }
    });
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }
  Peer peer() const override { return peer_; }

  std::weak_ptr<BeastWebSocket> self_;

 private:
  std::weak_ptr<BeastWebSocket> weak_from_this_impl() { return self_; }
  asio::awaitable<void> lock() { co_await write_lock_.async_receive(tuple_awaitable); }
  void unlock() { write_lock_.try_send(boost::system::error_code{}); }

  platform::CountedConnection counted_;
  websocket::stream<detail::AnswerFilter> ws_;
  Peer peer_;
  // One token: whoever holds it may write.
  asio::experimental::channel<void(boost::system::error_code)> write_lock_;
};

// A 30 s limit on the opening and closing handshakes; no idle time-out and no
// pings of our own.
void configure_session(websocket::stream<detail::AnswerFilter>& ws) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(WEBSOCKET_MAX_MESSAGE);
  ws.auto_fragment(true);
  ws.write_buffer_bytes(64 * 1024);
}

asio::awaitable<bool> write_response(detail::Connection& c, const Request& req, Response& res, bool keep_alive) {
  bool head = req.method == "HEAD";
  bool no_length = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), req.version == 10 ? 10u : 11u};
  for (const auto& h : res.headers.all()) out.insert(h.name, h.value);
  if (!no_length) out.set(bhttp::field::content_length, std::to_string(res.body.size()));
  if (!head && !no_length) out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> sr{out};
  if (head || no_length) sr.split(true);
  boost::system::error_code ec;
  if (head || no_length) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(c.stream, sr, tuple_awaitable);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(c.stream, sr, tuple_awaitable);
  }
  co_return !ec;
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

asio::awaitable<void> take_over(std::shared_ptr<detail::Connection> c, Request& req, Response res) {
  c->taken = true;
  auto ws = std::make_shared<BeastWebSocket>(std::move(c->stream), req.peer);
  ws->self_ = ws;
  configure_session(ws->ws());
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

// The answer to a request that is not HTTP we can serve; the connection closes after it.
asio::awaitable<void> refuse_unparsable(detail::Connection& c) {
  static constexpr std::string_view BAD = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  co_await asio::async_write(c.stream, asio::buffer(BAD.data(), BAD.size()), tuple_awaitable);
}

asio::awaitable<void> serve_connection(std::shared_ptr<detail::Connection> c, std::shared_ptr<const Router> router,
                                       Peer peer) {
  for (;;) {
    c->reset_for_request();
    auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buffer, *c->parser, tuple_awaitable);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && c->stream.socket().is_open()) {
        co_await refuse_unparsable(*c);
      }
      break;
    }
    auto& head = c->parser->get();
    // A request target is ASCII; raw bytes above 0x7E are not a URI.
    if (!std::all_of(head.target().begin(), head.target().end(),
                     [](char ch) { return ch > 0x20 && ch < 0x7F; })) {
      co_await refuse_unparsable(*c);
      break;
    }
    Request req;
    req.method = std::string(head.method_string());
    req.target = origin_form(head.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.version = head.version();
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = peer;
    req.connection = c;
    bool keep_alive = head.keep_alive();

    Response res = co_await router->handle(req);

    if (res.status == 101 && res.upgrade && req.upgradable()) {
      co_await take_over(c, req, std::move(res));
      co_return;
    }
    // Read what nobody read, so the next request starts at its own first byte.
    if (c->body_unread()) co_await c->read_raw(0, DRAIN_LIMIT);
    if (c->broken) keep_alive = false;
    const bool written = co_await write_response(*c, req, res, keep_alive);
    if (!written) break;
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

class TcpListener final : public Listener {
 public:
  explicit TcpListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
    auto ep = acceptor_.local_endpoint();
    address_ = to_peer(ep).to_string();
    port_ = ep.port();
  }
  std::string local_address() const override { return address_; }
  unsigned short port() const override { return port_; }
  void close() override {
    asio::post(acceptor_.get_executor(), [this, keep = self_.lock()] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
  }
  tcp::acceptor& acceptor() { return acceptor_; }
  std::weak_ptr<TcpListener> self_;

 private:
  tcp::acceptor acceptor_;
  std::string address_;
  unsigned short port_;
};

}  // namespace

BindResult bind(const std::string& address, unsigned short port) {
  BindResult result;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    result.error = platform::os_error_text(ec);
    return result;
  }
  tcp::endpoint ep(addr, port);
  tcp::acceptor acceptor(asio::make_strand(runtime::io()));
  if (acceptor.open(ep.protocol(), ec); ec) {
    result.error = platform::os_error_text(ec);
    return result;
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(ep, ec); ec) {
    result.error = platform::os_error_text(ec);
    return result;
  }
  if (acceptor.listen(128, ec); ec) {
    result.error = platform::os_error_text(ec);
    return result;
  }
  auto l = std::make_shared<TcpListener>(std::move(acceptor));
  l->self_ = l;
  result.listener = l;
  return result;
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> l, std::shared_ptr<const Router> router) {
  auto& acceptor = l->acceptor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(runtime::io()), tuple_awaitable);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted)
        continue;
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(tuple_awaitable);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    auto remote = socket.remote_endpoint(opt);
    Peer peer = opt ? Peer{} : to_peer(remote);
    auto exec = socket.get_executor();
    auto c = std::make_shared<detail::Connection>(std::move(socket));
    runtime::spawn(exec, serve_connection(c, router, peer), "http connection");
  }
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> router) {
  auto l = std::static_pointer_cast<TcpListener>(listener);
  // Accepting runs on the acceptor's strand so that close() never races it.
  co_await asio::co_spawn(l->acceptor().get_executor(), accept_loop(l, std::move(router)), use_awaitable);
}

// ---- WebSocket servers on a plain listener ---------------------------------

namespace {

class PlainTcpStream final : public TcpStream {
 public:
  PlainTcpStream(tcp::socket socket, Peer peer) : socket_(std::move(socket)), peer_(std::move(peer)) {}
  Peer peer() const override { return peer_; }
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  tcp::socket take() { return std::move(socket_); }

 private:
  tcp::socket socket_;
  Peer peer_;
};

asio::awaitable<AcceptResult> accept_on_strand(std::shared_ptr<TcpListener> l) {
  auto& acceptor = l->acceptor();
  AcceptResult result;
  if (!acceptor.is_open()) {
    result.closed = true;
    co_return result;
  }
  auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(runtime::io()), tuple_awaitable);
  if (ec) {
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) {
      result.closed = true;
    } else {
      result.error = platform::os_error_text(ec);
    }
    co_return result;
  }
  boost::system::error_code opt;
  socket.set_option(tcp::no_delay(true), opt);
  auto remote = socket.remote_endpoint(opt);
  Peer peer = opt ? Peer{} : to_peer(remote);
  result.stream = std::make_shared<PlainTcpStream>(std::move(socket), std::move(peer));
  co_return result;
}

asio::awaitable<void> close_on_strand(std::shared_ptr<TcpListener> l) {
  boost::system::error_code ec;
  l->acceptor().close(ec);
  co_return;
}

}  // namespace

asio::awaitable<AcceptResult> accept(std::shared_ptr<Listener> listener) {
  auto l = std::static_pointer_cast<TcpListener>(listener);
  // The acceptor is only touched on its own strand, so that close_listener never races it.
  auto strand = l->acceptor().get_executor();
  co_return co_await asio::co_spawn(strand, accept_on_strand(std::move(l)), use_awaitable);
}

asio::awaitable<void> close_listener(std::shared_ptr<Listener> listener) {
  auto l = std::static_pointer_cast<TcpListener>(listener);
  auto strand = l->acceptor().get_executor();
  co_await asio::co_spawn(strand, close_on_strand(std::move(l)), use_awaitable);
}

asio::awaitable<WebSocketAccept> accept_websocket(std::shared_ptr<TcpStream> stream) {
  auto plain = std::static_pointer_cast<PlainTcpStream>(stream);
  Peer peer = plain->peer();
  auto ws = std::make_shared<BeastWebSocket>(beast::tcp_stream(plain->take()), std::move(peer));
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
