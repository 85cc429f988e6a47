// Listeners, connections and WebSockets on Boost.Beast. Beast stays inside
// the HTTP layer: only this file, the from-memory seam and their shared
// request_head.hpp include it.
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
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <mutex>

#include "http/answer_filter.hpp"
#include "http/http.hpp"
#include "http/request_head.hpp"
#include "logger.hpp"
#include "platform/heap_trim.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Completion token for co_await that returns the error code as the first tuple element instead of
// throwing, so the code below tests ec after each operation.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Bodies are read whole and kept up to this size (the largest limit any layer
// asks for, plus one byte to tell "too long"); bytes past it are drained.
constexpr std::size_t KEEP_LIMIT = 4 * MiB + 1;
using detail::DRAIN_LIMIT;
using detail::HEADER_LIMIT;
// A connection closed while its peer may still be sending reads and drops
// what comes for up to this long, so that its last answer is not lost to a reset.
constexpr auto LINGER = std::chrono::seconds(1);
// File handles left to everything but the listeners' connections (files,
// pipes, the desktop shell, outgoing sockets), and the listeners that may be
// full at once (bridge, Lovense, Buttplug, Handy, TCode).
constexpr std::size_t RESERVED_HANDLES = 128;
constexpr std::size_t FULL_LISTENERS = 5;

// The limits, read on every request path without a lock.
std::atomic<std::size_t> BODY_BUDGET{ServerLimits{}.body_budget};
std::atomic<std::int64_t> STALL_TIMEOUT_MS{ServerLimits{}.stall_timeout.count()};
std::atomic<std::size_t> CONNECTION_CAP{ServerLimits{}.connection_cap};
std::atomic<std::size_t> BODY_BYTES_HELD{0};

std::chrono::milliseconds stall_timeout() { return std::chrono::milliseconds(STALL_TIMEOUT_MS.load(std::memory_order_relaxed)); }

// Takes n bytes from the body budget; false, and nothing taken, when they would pass it.
bool take_body_bytes(std::size_t n) {
  const std::size_t budget = BODY_BUDGET.load(std::memory_order_relaxed);
  std::size_t held = BODY_BYTES_HELD.load(std::memory_order_relaxed);
  do {
    if (n > budget || held > budget - n) return false;
  } while (!BODY_BYTES_HELD.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void give_back_body_bytes(std::size_t n) { BODY_BYTES_HELD.fetch_sub(n, std::memory_order_relaxed); }

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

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

ServerLimits server_limits() {
  ServerLimits limits;
  limits.body_budget = BODY_BUDGET.load();
  limits.stall_timeout = stall_timeout();
  limits.connection_cap = CONNECTION_CAP.load();
  return limits;
}

void set_server_limits(const ServerLimits& limits) {
  BODY_BUDGET = limits.body_budget;
  STALL_TIMEOUT_MS = limits.stall_timeout.count();
  CONNECTION_CAP = limits.connection_cap;
}

std::size_t connection_cap_for(std::size_t open_file_limit) {
  constexpr std::size_t MOST = 1 << 20;
  if (open_file_limit > 2 * RESERVED_HANDLES) return std::min(MOST, (open_file_limit - RESERVED_HANDLES) / FULL_LISTENERS);
  return std::max<std::size_t>(1, open_file_limit / (2 * FULL_LISTENERS));
}

std::size_t body_bytes_held() { return BODY_BYTES_HELD.load(); }

namespace detail {

class Connection;

// The connections open on one listener, and those of them that wait idle for
// their next request, the longest waiting first.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

  // A place in the table, given back when the connection (or the WebSocket it became) ends.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<ConnectionTable> table) : table_(std::move(table)) {}
    ~Slot() {
      std::lock_guard lock(table_->mutex_);
      --table_->open_;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<ConnectionTable> table_;
  };

  struct Admission {
    std::unique_ptr<Slot> slot;            // none: the connection is refused
    std::shared_ptr<Connection> make_room;  // the idle connection to close for it
  };
  // Counts a new connection. Past the cap the longest idle connection is
  // chosen to make room; with none idle the new connection is refused.
  static Admission admit(const std::shared_ptr<ConnectionTable>& table);

  // Puts a connection at the end of the idle list, or takes it off.
  void set_idle(Connection& c, bool idle);

 private:
  std::mutex mutex_;
  const std::size_t cap_;
  std::size_t open_ = 0;
  std::list<std::weak_ptr<Connection>> idle_;
};

// The body bytes a request kept, how many arrived in all, and why reading
// stopped. The kept bytes' memory is held from the body budget until the body is dropped.
struct RawBody {
  std::string kept;
  std::size_t total = 0;
  std::string error;
  std::size_t charged = 0;

  RawBody() = default;
  RawBody(const RawBody&) = delete;
  RawBody& operator=(const RawBody&) = delete;
  ~RawBody() { give_back_body_bytes(charged); }

  // Appends bytes, first taking the memory they need from the budget; false
  // (and nothing kept any more) when the budget cannot give it. The memory
  // grows by doubling, but never past what the body can still need (most: its
  // declared length, or the limit of kept bytes).
  bool keep(const char* data, std::size_t n, std::size_t most) {
    const std::size_t size = kept.size() + n;
    if (size > charged) {
      const std::size_t grown = std::min(std::max(size, 2 * charged), std::max(size, most));
      if (!take_body_bytes(grown - charged)) {
        std::string().swap(kept);
        give_back_body_bytes(std::exchange(charged, 0));
        return false;
      }
      charged = grown;
      kept.reserve(grown);
    }
    kept.append(data, n);
    return true;
  }
};

// The connection's socket as the request reader sees it: each read that waits
// for bytes of a request may wait the stall time-out at most, while a
// connection idle between requests waits without limit; the first bytes of a
// request take the connection off the idle list.
class RequestStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  explicit RequestStream(Connection& c) : c_(c) {}
  executor_type get_executor() { return stream().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          arm();
          auto ex = asio::get_associated_executor(handler, stream().get_executor());
          stream().async_read_some(buffers, asio::bind_executor(ex, [this, handler = std::move(handler)](
                                                                        boost::system::error_code ec,
                                                                        std::size_t n) mutable {
                                     disarm(n);
                                     std::move(handler)(ec, n);
                                   }));
        },
        token, buffers);
  }

 private:
  beast::tcp_stream& stream();
  // Sets the time-out of the next read.
  void arm();
  // After a read of n bytes: no time-out for what follows, and the connection is busy when n > 0.
  void disarm(std::size_t n);
  Connection& c_;
  bool armed_ = false;  // a time-out is set (reads while idle set none, and need no reset)
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ConnectionTable> table, std::unique_ptr<ConnectionTable::Slot> slot)
      : stream(std::move(socket)), strand(stream.get_executor()), table(std::move(table)), slot(std::move(slot)) {}

  platform::CountedConnection counted;  // a burst's end gives its memory back
  beast::tcp_stream stream;
  const asio::any_io_executor strand;  // the socket's strand, fixed for the connection's life
  RequestStream reader{*this};
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  bool taken = false;  // the socket became a WebSocket
  bool broken = false;  // the body could not be read: close after the answer
  bool unread = false;  // reading stopped while the peer may still be sending
  bool over_budget = false;  // the body would have passed the body budget: 503

  // On the strand: waiting for the first byte of a request.
  bool idle = false;
  // Under the table's lock: the place in its idle list.
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> idle_entry;
  const std::shared_ptr<ConnectionTable> table;
  std::unique_ptr<ConnectionTable::Slot> slot;

  // Empty until the body of the current request has been read or drained; this is how read_body
  // and serve_connection avoid reading it twice.
  std::optional<RawBody> raw;

  void reset_for_request() {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(HEADER_LIMIT);
    raw.reset();
    // Bytes of the next request already here: it is under way.
    set_idle(buffer.size() == 0);
  }

  void set_idle(bool now_idle) {
    if (idle == now_idle) return;
    idle = now_idle;
    table->set_idle(*this, now_idle);
  }

  // Closes the socket if the connection still waits idle (on its strand); the
  // request reader then ends the connection.
  static void close_if_idle(std::shared_ptr<Connection> c) {
    auto strand = c->strand;
    asio::post(strand, [c = std::move(c)] {
      if (!c->idle || c->taken) return;
      boost::system::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.close();
    });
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
      auto [ec, n] = co_await bhttp::async_read(reader, buffer, *parser, tuple_awaitable);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = chunk.size() - body.size;
      if (ec) {
        raw->error = ec.message();
        broken = true;
        co_return;
      }
      raw->total += got;
      const std::size_t most = std::min<std::uint64_t>(keep, parser->content_length().value_or(keep));
      if (raw->kept.size() < keep && !raw->keep(chunk.data(), std::min(got, keep - raw->kept.size()), most)) {
        raw->error = std::string(BODY_BUDGET_REFUSAL);
        over_budget = true;
        broken = true;
        unread = true;
        co_return;
      }
      if (raw->total > cap) {
        raw->error = "length limit exceeded";
        broken = true;
        unread = true;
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

ConnectionTable::Admission ConnectionTable::admit(const std::shared_ptr<ConnectionTable>& table) {
  Admission admission;
  std::lock_guard lock(table->mutex_);
  if (table->open_ >= table->cap_) {
    while (!admission.make_room && !table->idle_.empty()) {
      admission.make_room = table->idle_.front().lock();
      if (admission.make_room) admission.make_room->idle_entry.reset();
      table->idle_.pop_front();
    }
    if (!admission.make_room) return admission;
  }
  ++table->open_;
  admission.slot = std::make_unique<Slot>(table);
  return admission;
}

void ConnectionTable::set_idle(Connection& c, bool idle) {
  std::lock_guard lock(mutex_);
  if (c.idle_entry) {
    idle_.erase(*c.idle_entry);
    c.idle_entry.reset();
  }
  if (idle) c.idle_entry = idle_.insert(idle_.end(), c.weak_from_this());
}

}  // namespace detail

// A body given through set_body wins over the one on the connection, and the limit applies to it
// too. A request with neither yields an empty body with ok set.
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

// Does not touch the connection: an unread body there is still drained by serve_connection before
// the answer.
void Request::set_body(std::string bytes) { buffered_body = std::move(bytes); }

// Needs HTTP/1.1 and a socket that take_over has not claimed yet.
bool Request::upgradable() const { return connection && version == 11 && !connection->taken; }

namespace {

// Writes both buffers in full: straight away for as long as the socket takes
// them, waiting only while it is full. A short answer goes in one send and its
// task runs on without a trip through the scheduler; a large message costs a
// wake-up per full spell rather than one per segment.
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

// While corked, the kernel holds back partly filled segments; removing the cork sends what is
// left.
void set_cork(tcp::socket& socket, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(beast::tcp_stream stream, Peer peer, std::unique_ptr<detail::ConnectionTable::Slot> slot)
      : ws_(std::move(stream)), peer_(std::move(peer)), slot_(std::move(slot)), write_lock_(ws_.get_executor(), 1) {
    write_lock_.try_send(boost::system::error_code{});
    // Called on the socket's strand by the reader, before Beast answers.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) control_seen_ = true;
    });
  }

  websocket::stream<detail::AnswerFilter>& ws() { return ws_; }

  asio::awaitable<std::optional<Message>> receive() override {
    // A fresh buffer per call, so a message never contains bytes of the one before.
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, tuple_awaitable);
    // The peer's Close frame surfaces as this error. It becomes a Close message with empty data,
    // while other errors end the stream with nothing.
    if (ec == websocket::error::closed) co_return Message{Kind::Close, {}};
    if (ec) co_return std::nullopt;
    co_return Message{ws_.got_text() ? Kind::Text : Kind::Binary, beast::buffers_to_string(buf.data())};
  }

  asio::awaitable<bool> send_text(std::string text) override { co_return co_await send_text_view(text); }

  asio::awaitable<bool> send_text_view(std::string_view text) override {
    co_await lock();
    bool ok = false;
    if (!ws_.is_open()) {
      ok = false;
    } else if (!control_seen_) {
      std::array<char, 10> head{};
      const std::size_t head_size = text_frame_head(text.size(), head.data());
      ok = co_await write_now(asio::buffer(head.data(), head_size), asio::buffer(text));
    } else {
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
      ok = !ec;
    }
    unlock();
    co_return ok;
  }

  asio::awaitable<bool> send_texts(std::vector<std::string> texts) override {
    co_await lock();
    bool ok = false;
    if (!ws_.is_open()) {
      ok = false;
    } else if (!control_seen_) {
      ok = co_await write_frames(texts);
    } else {
      // Corked, the messages leave in as few segments as they fill, and the
      // peer is woken once for all of them.
      auto& socket = beast::get_lowest_layer(ws_).socket();
      const bool cork = texts.size() > 1;
      if (cork) set_cork(socket, true);
      ok = true;
      ws_.text(true);
      for (const auto& text : texts) {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
        if (ec) {
          ok = false;
          break;
        }
      }
      if (cork) set_cork(socket, false);
    }
    unlock();
    co_return ok;
  }

  asio::awaitable<void> close() override {
    co_await lock();
    // A second close, or one after the connection ended, finds the stream no longer open and sends
    // nothing.
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::none, tuple_awaitable);
    unlock();
  }

  // Takes no token, so it also works while a send is stuck. The work is posted to the strand and
  // holds only a weak reference: if the socket object is gone by then, nothing happens. A pending
  // receive or send ends with an error.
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

  // Set by the creator just after make_shared. While it is empty, drop() has no effect.
  std::weak_ptr<BeastWebSocket> self_;

 private:
  std::weak_ptr<BeastWebSocket> weak_from_this_impl() { return self_; }
  // Taken at once when free: waiting on the channel would resume the writer
  // only after all the work queued meanwhile.
  asio::awaitable<void> lock() {
    if (write_lock_.try_receive([](boost::system::error_code) {})) co_return;
    co_await write_lock_.async_receive(tuple_awaitable);
  }
  void unlock() { write_lock_.try_send(boost::system::error_code{}); }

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

  asio::awaitable<bool> write_now(asio::const_buffer first, asio::const_buffer second) {
    return send_now(beast::get_lowest_layer(ws_).socket(), first, second);
  }

  // The messages as whole frames, built here and handed to the socket in one
  // write: one wake-up for the lot instead of several per message, which is
  // what keeps a busy writer from falling behind. Beast itself writes only the
  // answers to control frames (a pong, the closing reply); once the peer has
  // sent one, messages go through Beast instead, so that its writes and these
  // never meet.
  asio::awaitable<bool> write_frames(const std::vector<std::string>& texts) {
    std::size_t total = 0;
    for (const auto& text : texts) total += text.size() + 10;
    std::string wire;
    wire.reserve(total);
    std::array<char, 10> head{};
    for (const auto& text : texts) {
      wire.append(head.data(), text_frame_head(text.size(), head.data()));
      wire += text;
    }
    co_return co_await write_now(asio::buffer(wire), asio::const_buffer());
  }

  platform::CountedConnection counted_;
  websocket::stream<detail::AnswerFilter> ws_;
  Peer peer_;
  // The connection's place in its listener's table, held while the socket is open.
  std::unique_ptr<detail::ConnectionTable::Slot> slot_;
  // One token: whoever holds it may write.
  asio::experimental::channel<void(boost::system::error_code)> write_lock_;
  // Whether the peer sent a ping or a close, which Beast answers by a write of
  // its own. (A ping that came while a frame of ours waited on a full socket
  // would be answered in its middle; browsers send no pings.)
  std::atomic<bool> control_seen_{false};
};

// A 30 s limit on the opening and closing handshakes; no idle time-out and no
// pings of our own.
void configure_session(websocket::stream<detail::AnswerFilter>& ws) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // Beast fails the read of a longer message, and receive() then returns nothing.
  ws.read_message_max(WEBSOCKET_MAX_MESSAGE);
  // Together with the 64 KiB write buffer, this lets a larger message leave as several frames.
  ws.auto_fragment(true);
  ws.write_buffer_bytes(64 * 1024);
}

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

// Sec-WebSocket-Accept: base64 of the SHA-1 of the key and the protocol's GUID.
std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input = std::string(key) + std::string(GUID);
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, input.data(), input.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  // 20 digest bytes need 4 * ((20 + 2) / 3) = 28 characters.
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

asio::awaitable<void> take_over(std::shared_ptr<detail::Connection> c, Request& req, Response res) {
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

// The answer to a request that is not HTTP we can serve; the connection closes after it.
asio::awaitable<void> refuse_unparsable(detail::Connection& c) {
  static constexpr std::string_view BAD = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  // The result is ignored, since the connection ends either way.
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

class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acceptor, std::size_t connection_cap)
      : acceptor_(std::move(acceptor)), table_(std::make_shared<detail::ConnectionTable>(connection_cap)) {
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
  const std::shared_ptr<detail::ConnectionTable>& table() const { return table_; }
  std::weak_ptr<TcpListener> self_;

 private:
  tcp::acceptor acceptor_;
  std::shared_ptr<detail::ConnectionTable> table_;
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
  const std::size_t cap = CONNECTION_CAP.load();
  auto l = std::make_shared<TcpListener>(std::move(acceptor), cap ? cap : connection_cap_for(open_file_limit()));
  l->self_ = l;
  result.listener = l;
  return result;
}

namespace {

// Closes a connection past the cap at once; a client that reads before it
// sends sees why.
template <class Socket>
void refuse_connection(Socket& socket) {
  static constexpr std::string_view BUSY =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 25\r\n"
      "connection: close\r\n\r\ntoo many open connections";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(BUSY.data(), BUSY.size()), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool out_of_handles(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> l, std::shared_ptr<const Router> router) {
  auto& acceptor = l->acceptor();
  bool starved = false;  // out of file handles since the last accept
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(runtime::io()), tuple_awaitable);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted)
        continue;
      if (out_of_handles(ec) && !starved) {
        starved = true;
        logger::write_line("[http] " + l->local_address() + " cannot accept: " + platform::os_error_text(ec) +
                           "; trying again every second");
      }
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(tuple_awaitable);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    if (starved) {
      starved = false;
      logger::write_line("[http] " + l->local_address() + " accepting again");
    }
    auto admission = detail::ConnectionTable::admit(l->table());
    if (!admission.slot) {
      refuse_connection(socket);
      continue;
    }
    if (admission.make_room) detail::Connection::close_if_idle(std::move(admission.make_room));
    boost::system::error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    auto remote = socket.remote_endpoint(opt);
    Peer peer = opt ? Peer{} : to_peer(remote);
    auto exec = socket.get_executor();
    auto c = std::make_shared<detail::Connection>(std::move(socket), l->table(), std::move(admission.slot));
    runtime::spawn(exec, serve_connection(c, router, peer), "http connection");
  }
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> router) {
  // The cast is unchecked, so the listener must come from bind().
  auto l = std::static_pointer_cast<TcpListener>(listener);
  // Accepting runs on the acceptor's strand so that close() never races it.
  co_await asio::co_spawn(l->acceptor().get_executor(), accept_loop(l, std::move(router)), use_awaitable);
}

// ---- WebSocket servers on a plain listener ---------------------------------

namespace {

class PlainTcpStream final : public TcpStream {
 public:
  PlainTcpStream(tcp::socket socket, Peer peer, std::unique_ptr<detail::ConnectionTable::Slot> slot)
      : socket_(std::move(socket)), peer_(std::move(peer)), slot_(std::move(slot)) {}
  Peer peer() const override { return peer_; }
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  tcp::socket take() { return std::move(socket_); }
  std::unique_ptr<detail::ConnectionTable::Slot> take_slot() { return std::move(slot_); }

 private:
  tcp::socket socket_;
  Peer peer_;
  std::unique_ptr<detail::ConnectionTable::Slot> slot_;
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
  // These connections are never idle between requests: past the cap the new one goes.
  auto admission = detail::ConnectionTable::admit(l->table());
  if (!admission.slot) {
    boost::system::error_code ignored;
    socket.close(ignored);
    result.error = std::string(CONNECTION_CAP_REACHED);
    co_return result;
  }
  boost::system::error_code opt;
  socket.set_option(tcp::no_delay(true), opt);
  auto remote = socket.remote_endpoint(opt);
  Peer peer = opt ? Peer{} : to_peer(remote);
  result.stream = std::make_shared<PlainTcpStream>(std::move(socket), std::move(peer), std::move(admission.slot));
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
  // Fetched on its own line because l is moved in the call below, where the order of evaluating
  // arguments is not fixed.
  auto strand = l->acceptor().get_executor();
  co_await asio::co_spawn(strand, close_on_strand(std::move(l)), use_awaitable);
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
