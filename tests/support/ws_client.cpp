/*
 * Wraps a Beast WebSocket stream in blocking calls and keeps the Boost types inside the
 * implementation struct, so users of the header need none of them. The constructor connects, sets
 * its options and performs the handshake, turning an exception into a stored error text. Sends and
 * close work directly on the stream, while receiving starts an asynchronous read and runs the
 * io_context itself for a limited time. A receive that times out closes the socket, so the client
 * cannot be used afterwards.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>

namespace testing_support {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The io_context is declared before the stream because the stream is built from it and must be
// destroyed first.
struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  websocket::response_type res;
  bool ok = false;
  std::string error;
};

WsClient::WsClient(unsigned short port, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers)
    : impl_(std::make_unique<Impl>()) {
  try {
    auto& ws = impl_->ws;
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // A message above 256 MiB makes the read fail, which receive() reports as closed.
    ws.read_message_max(256 * 1024 * 1024);
    ws.handshake(impl_->res, "127.0.0.1:" + std::to_string(port), target);
    impl_->ok = true;
  } catch (const std::exception& e) {
    impl_->error = e.what();
  }
}

WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

bool WsClient::ok() const { return impl_->ok; }
const std::string& WsClient::error() const { return impl_->error; }

std::optional<std::string> WsClient::handshake_header(const std::string& name) const {
  auto it = impl_->res.find(name);
  if (it == impl_->res.end()) return std::nullopt;
  return std::string(it->value());
}

bool WsClient::send_text(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

bool WsClient::send_binary(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes), ec);
  return !ec;
}

WsClient::Message WsClient::receive(int timeout_ms) {
  Message m;
  beast::flat_buffer buf;
  beast::error_code result = asio::error::timed_out;
  bool done = false;
  impl_->ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  // A context that ran out of work stays stopped, and without this run_for would return at once on
  // the next receive.
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::milliseconds(timeout_ms));
  if (!done) {
    // Timed out: give up on this socket.
    beast::error_code ec;
    // Closing cancels the pending read. The context then runs again so that the handler finishes
    // while the locals it captured by reference still exist.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->ioc.restart();
    impl_->ioc.run();
    m.closed = true;
    return m;
  }
  if (result) {
    m.closed = true;
    return m;
  }
  m.text = impl_->ws.got_text();
  m.data = beast::buffers_to_string(buf.data());
  return m;
}

void WsClient::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace testing_support
