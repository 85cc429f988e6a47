// Listening sockets and their accept loops: for HTTP routers, and the plain
// accepts of the WebSocket servers.
#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace http {

using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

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
  auto l = std::make_shared<TcpListener>(std::move(acceptor), detail::listener_connection_cap());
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
    if (admission.make_room) detail::close_if_idle(std::move(admission.make_room));
    boost::system::error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    auto remote = socket.remote_endpoint(opt);
    Peer peer = opt ? Peer{} : detail::to_peer(remote);
    detail::start_connection(std::move(socket), l->table(), std::move(admission.slot), router, std::move(peer));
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
  Peer peer = opt ? Peer{} : detail::to_peer(remote);
  result.stream =
      std::make_shared<detail::PlainTcpStream>(std::move(socket), std::move(peer), std::move(admission.slot));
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

}  // namespace http
