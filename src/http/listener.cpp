// Listening sockets and their accept loops: for HTTP routers, and the plain
// accepts of servers that take each connection themselves (the game-facing
// servers: WebSocket, plain TCP and HTTP).
#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "logger.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace http {

using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The acceptor is touched only under its lock: accepts start under it, and
// close() takes it to close the socket at once from any thread.
class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acceptor, std::size_t connection_cap)
      : acceptor_(std::move(acceptor)), table_(std::make_shared<detail::ConnectionTable>(connection_cap)) {
    auto ep = acceptor_.local_endpoint();
    address_ = detail::to_peer(ep).to_string();
    port_ = ep.port();
  }
  std::string local_address() const override { return address_; }
  unsigned short port() const override { return port_; }
  void close() override {
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return acceptor_.is_open();
  }
  // The acceptor's strand, where its accept loops run.
  asio::any_io_executor executor() { return acceptor_.get_executor(); }
  const std::shared_ptr<detail::ConnectionTable>& table() const { return table_; }

  // Starts the next accept under the lock; on a closed listener it completes at once, aborted.
  auto accept_next() {
    return asio::async_initiate<decltype(tuple_awaitable), void(boost::system::error_code, tcp::socket)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          if (!acceptor_.is_open()) {
            auto ex = asio::get_associated_executor(handler, acceptor_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(asio::error::operation_aborted, tcp::socket(runtime::io()));
            });
            return;
          }
          acceptor_.async_accept(asio::make_strand(runtime::io()), std::move(handler));
        },
        tuple_awaitable);
  }

 private:
  std::mutex mutex_;
  tcp::acceptor acceptor_;
  std::shared_ptr<detail::ConnectionTable> table_;
  std::string address_;
  unsigned short port_;
};

// A failed accept that concerned only the connection on its way in.
bool refused_on_the_way_in(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

Peer peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  return ec ? Peer{} : detail::to_peer(remote);
}

}  // namespace

namespace detail {

Peer to_peer(const tcp::endpoint& ep) {
  Peer p;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  p.address = addr.to_string();
  p.v6 = addr.is_v6();
  p.port = ep.port();
  return p;
}

}  // namespace detail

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
  result.listener = std::make_shared<TcpListener>(std::move(acceptor), detail::listener_connection_cap());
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

// Counts an accepted connection under the listener's cap and sets it to send
// without delay: its slot in the table, after closing the longest idle
// connection when that makes room. Past the cap, none, and the socket is closed
// (answered busy first when asked).
std::unique_ptr<detail::ConnectionTable::Slot> admit(TcpListener& l, tcp::socket& socket, PastCap past_cap) {
  auto admission = detail::ConnectionTable::admit(l.table());
  if (!admission.slot) {
    if (past_cap == PastCap::answer_busy) {
      refuse_connection(socket);
    } else {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    return nullptr;
  }
  if (admission.make_room) detail::close_if_idle(std::move(admission.make_room));
  boost::system::error_code opt;
  socket.set_option(tcp::no_delay(true), opt);
  return std::move(admission.slot);
}

bool out_of_handles(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> l, std::shared_ptr<const Router> router) {
  bool starved = false;  // out of file handles since the last accept
  for (;;) {
    auto [ec, socket] = co_await l->accept_next();
    if (ec) {
      if (!l->is_open() || ec == asio::error::operation_aborted) co_return;
      if (refused_on_the_way_in(ec)) continue;
      if (out_of_handles(ec) && !starved) {
        starved = true;
        logger::write_line("[http] " + l->local_address() + " cannot accept: " + platform::os_error_text(ec) +
                           "; trying again every second");
      }
      asio::steady_timer pause(l->executor(), std::chrono::seconds(1));
      co_await pause.async_wait(tuple_awaitable);
      if (!l->is_open()) co_return;
      continue;
    }
    if (starved) {
      starved = false;
      logger::write_line("[http] " + l->local_address() + " accepting again");
    }
    auto slot = admit(*l, socket, PastCap::answer_busy);
    if (!slot) continue;
    Peer peer = peer_of(socket);
    detail::start_connection(std::move(socket), l->table(), std::move(slot), router, std::move(peer));
  }
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> router) {
  auto l = std::static_pointer_cast<TcpListener>(listener);
  co_await asio::co_spawn(l->executor(), accept_loop(l, std::move(router)), use_awaitable);
}

// ---- Servers that take each accepted connection themselves ----------------

namespace detail {

asio::awaitable<TcpStream::Read> PlainTcpStream::read_some(char* data, std::size_t size) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(data, size), tuple_awaitable);
  Read read;
  read.bytes = n;
  if (ec) {
    read.end = true;
    if (ec != asio::error::eof) read.error = platform::os_error_text(ec);
  }
  co_return read;
}

void PlainTcpStream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace detail

namespace {

asio::awaitable<AcceptResult> accept_on_strand(std::shared_ptr<TcpListener> l, PastCap past_cap) {
  AcceptResult result;
  auto [ec, socket] = co_await l->accept_next();
  if (ec) {
    if (!l->is_open() || ec == asio::error::operation_aborted) {
      result.closed = true;
    } else {
      result.error = platform::os_error_text(ec);
      result.retry_at_once = refused_on_the_way_in(ec);
    }
    co_return result;
  }
  auto slot = admit(*l, socket, past_cap);
  if (!slot) {
    result.error = std::string(CONNECTION_CAP_REACHED);
    result.retry_at_once = true;
    co_return result;
  }
  Peer peer = peer_of(socket);
  result.stream = std::make_shared<detail::PlainTcpStream>(std::move(socket), std::move(peer), l->table(), std::move(slot));
  co_return result;
}

}  // namespace

asio::awaitable<AcceptResult> accept(std::shared_ptr<Listener> listener, PastCap past_cap) {
  auto l = std::static_pointer_cast<TcpListener>(listener);
  auto strand = l->executor();
  co_return co_await asio::co_spawn(strand, accept_on_strand(std::move(l), past_cap), use_awaitable);
}

void serve_stream(std::shared_ptr<TcpStream> stream, std::shared_ptr<const Router> router) {
  auto plain = std::static_pointer_cast<detail::PlainTcpStream>(stream);
  Peer peer = plain->peer();
  auto table = plain->table();
  detail::start_connection(plain->take(), std::move(table), plain->take_slot(), std::move(router), std::move(peer));
}

asio::awaitable<void> close_listener(std::shared_ptr<Listener> listener) {
  listener->close();
  co_return;
}

}  // namespace http
