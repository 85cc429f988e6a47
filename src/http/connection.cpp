// The HTTP/1 connection: requests read, handed to the router and answered, with
// keep-alive, until the peer goes or the socket becomes a WebSocket.
#include "http/connection.hpp"

#include <boost/asio/post.hpp>

#include "http/listener.hpp"
#include "platform/runtime.hpp"

namespace http {

namespace detail {

namespace {

// A connection closed while its peer may still be sending reads and drops
// what comes for up to this long, so that its last answer is not lost to a reset.
constexpr auto LINGER = std::chrono::seconds(1);

}  // namespace

beast::tcp_stream& RequestStream::stream() { return c_.stream; }

void RequestStream::arm() {
  armed_ = !c_.idle;
  if (armed_) c_.stream.expires_after(stall_timeout());
}

void RequestStream::disarm(std::size_t n) {
  // Answers and WebSockets write and read without the reader's time-out.
  if (armed_) c_.stream.expires_never();
  armed_ = false;
  if (n > 0) c_.set_idle(false);
}

asio::awaitable<bool> send_now(tcp::socket& socket, asio::const_buffer first, asio::const_buffer second) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  while (first.size() + second.size() > 0) {
    const std::array<asio::const_buffer, 2> both{first, second};
    const std::size_t n = socket.write_some(both, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
      if (wait_ec) co_return false;
      continue;
    }
    if (ec) co_return false;
    const std::size_t from_first = std::min(n, first.size());
    first += from_first;
    second += n - from_first;
  }
  co_return true;
}

void close_if_idle(std::shared_ptr<TableEntry> entry) {
  auto c = std::static_pointer_cast<Connection>(std::move(entry));
  auto strand = c->strand;
  asio::post(strand, [c = std::move(c)] {
    if (!c->idle || c->taken) return;
    boost::system::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.close();
  });
}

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

using namespace detail;

// The longest field name or value Beast's fields hold (it throws past it).
constexpr std::size_t BEAST_FIELD_LIMIT = 0xFFFF - 2;

// Appends the head of an answer in the bytes Beast's serializer writes for it
// (the fields in order with their values trimmed, then Content-Length, then the
// Connection field that keep-alive needs in this version). False, and nothing
// appended, when the fields need Beast's own handling: a repeated name (Beast
// groups repeats together), a Connection or Content-Length field (merged with
// its own), a field past Beast's size limit, or a status that is not three digits.
bool append_plain_head(std::string& out, const Response& res, unsigned version, bool keep_alive, bool with_length) {
  if (res.status < 100 || res.status > 999) return false;
  const auto& fields = res.headers.all();
  std::size_t size = 64;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].name;
    if (name.size() > BEAST_FIELD_LIMIT || fields[i].value.size() > BEAST_FIELD_LIMIT) return false;
    if (beast::iequals(name, "connection") || beast::iequals(name, "content-length")) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (beast::iequals(fields[j].name, name)) return false;
    size += name.size() + fields[i].value.size() + 4;
  }
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.reserve(out.size() + size + reason.size());
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += static_cast<char>('0' + res.status / 100);
  out += static_cast<char>('0' + res.status / 10 % 10);
  out += static_cast<char>('0' + res.status % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : fields) {
    out += f.name;
    out += ": ";
    out += trim_blanks(f.value);
    out += "\r\n";
  }
  if (with_length) {
    out += "Content-Length: ";
    out += std::to_string(res.body.size());
    out += "\r\n";
  }
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return true;
}

asio::awaitable<bool> write_response(detail::Connection& c, const Request& req, Response& res, bool keep_alive) {
  bool head = req.method == "HEAD";
  bool no_length = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  const unsigned version = req.version == 10 ? 10u : 11u;
  std::string wire;
  if (append_plain_head(wire, res, version, keep_alive, !no_length)) {
    const asio::const_buffer body = !head && !no_length ? asio::buffer(res.body) : asio::const_buffer();
    const bool sent = co_await send_now(c.stream.socket(), asio::buffer(wire), body);
    co_return sent;
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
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


// The answer to a request that is not HTTP we can serve; the connection closes after it.
asio::awaitable<void> refuse_unparsable(detail::Connection& c) {
  static constexpr std::string_view BAD = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  co_await asio::async_write(c.stream, asio::buffer(BAD.data(), BAD.size()), tuple_awaitable);
}

// The answer in place of the handler's when the body would have passed the
// body budget; the layers' fields (cross-origin ones, say) stay.
Response budget_refusal(const Response& handled) {
  Response out = Response::text(503, std::string(BODY_BUDGET_REFUSAL));
  for (const auto& h : handled.headers.all()) {
    if (!beast::iequals(h.name, "content-type") && !beast::iequals(h.name, "connection") &&
        !beast::iequals(h.name, "upgrade"))
      out.headers.add(h.name, h.value);
  }
  return out;
}

// Ends the sending direction; when the peer may still be sending, reads and
// drops what comes for a moment first, so that the last answer is not lost to a reset.
asio::awaitable<void> close_connection(detail::Connection& c, bool linger) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!linger || !c.stream.socket().is_open()) co_return;
  c.stream.expires_after(LINGER);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (ec) break;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<detail::Connection> c, std::shared_ptr<const Router> router,
                                       Peer peer) {
  bool linger = false;  // the peer may still be sending when the connection closes
  for (;;) {
    c->reset_for_request();
    auto [ec, n] = co_await bhttp::async_read_header(c->reader, c->buffer, *c->parser, tuple_awaitable);
    c->set_idle(false);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && c->stream.socket().is_open()) {
        co_await refuse_unparsable(*c);
        linger = true;
      }
      break;
    }
    auto& head = c->parser->get();
    if (!detail::target_is_uri_text(head.target())) {
      co_await refuse_unparsable(*c);
      linger = true;
      break;
    }
    Request req = detail::request_from_head(head, peer);
    req.connection = c;
    bool keep_alive = head.keep_alive();

    Response res = co_await router->handle(req);

    // Read what nobody read, so the next request (or the WebSocket's first
    // frame) starts at its own first byte.
    if (c->body_unread()) co_await c->read_raw(0, DRAIN_LIMIT);
    if (res.status == 101 && res.upgrade && req.upgradable()) {
      // A socket whose request did not arrive whole is not switched: its peer
      // has gone or sent something else.
      if (!c->broken) {
        co_await take_over(c, req, std::move(res));
        co_return;
      }
      res = Response::empty(400);
    }
    if (c->over_budget) res = budget_refusal(res);
    if (c->broken) keep_alive = false;
    const bool written = co_await write_response(*c, req, res, keep_alive);
    // The body's memory goes back to the budget once it is answered.
    c->raw.reset();
    linger = c->unread;
    if (!written) break;
    if (!keep_alive) break;
  }
  co_await close_connection(*c, linger);
}

}  // namespace

void detail::start_connection(tcp::socket socket, std::shared_ptr<ConnectionTable> table,
                              std::unique_ptr<ConnectionTable::Slot> slot, std::shared_ptr<const Router> router,
                              Peer peer) {
  auto exec = socket.get_executor();
  auto c = std::make_shared<Connection>(std::move(socket), std::move(table), std::move(slot));
  runtime::spawn(exec, serve_connection(c, std::move(router), std::move(peer)), "http connection");
}

}  // namespace http
