#pragma once
// An HTTP/1 connection of a listener: its request reader, its body reading,
// and what the WebSocket code needs to take its socket over. Included only by
// connection.cpp and websocket.cpp (it needs Beast).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "http/http.hpp"
#include "http/limits.hpp"
#include "http/request_head.hpp"
#include "platform/heap_trim.hpp"

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Bodies are read whole and kept up to this size (the largest limit any layer
// asks for, plus one byte to tell "too long"); bytes past it are drained.
inline constexpr std::size_t KEEP_LIMIT = 4 * MiB + 1;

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

class Connection final : public TableEntry {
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
  const std::shared_ptr<ConnectionTable> table;
  std::unique_ptr<ConnectionTable::Slot> slot;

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
    // Reading stops as soon as the body passes the limit: the answer goes out
    // at once, and the connection closes after it.
    if (body_unread()) co_await read_raw(std::max(KEEP_LIMIT, limit + 1), limit);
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

// Writes both buffers in full: straight away for as long as the socket takes
// them, waiting only while it is full. A short answer goes in one send and its
// task runs on without a trip through the scheduler; a large message costs a
// wake-up per full spell rather than one per segment.
asio::awaitable<bool> send_now(tcp::socket& socket, asio::const_buffer first, asio::const_buffer second);

// Switches the connection to a WebSocket run by the answer's handler, after
// writing the 101 answer.
asio::awaitable<void> take_over(std::shared_ptr<Connection> c, Request& req, Response res);

}  // namespace http::detail
