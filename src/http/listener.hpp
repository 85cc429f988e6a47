#pragma once
// What the listener and accept code shares with the connection and WebSocket
// code: the peer of an accepted socket, the plain stream handed to WebSocket
// servers, and the start of an HTTP connection. Nothing here includes Beast.
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/http.hpp"
#include "http/limits.hpp"

namespace http::detail {

using tcp = asio::ip::tcp;

Peer to_peer(const tcp::endpoint& ep);

// A connection accepted by accept(), before anything was read: a WebSocket
// server's, a plain TCP server's or an HTTP server's.
class PlainTcpStream final : public TcpStream {
 public:
  PlainTcpStream(tcp::socket socket, Peer peer, std::shared_ptr<ConnectionTable> table,
                 std::unique_ptr<ConnectionTable::Slot> slot)
      : socket_(std::move(socket)), peer_(std::move(peer)), table_(std::move(table)), slot_(std::move(slot)) {}
  Peer peer() const override { return peer_; }
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::awaitable<Read> read_some(char* data, std::size_t size) override;
  void close() override;
  tcp::socket take() { return std::move(socket_); }
  const std::shared_ptr<ConnectionTable>& table() const { return table_; }
  std::unique_ptr<ConnectionTable::Slot> take_slot() { return std::move(slot_); }

 private:
  tcp::socket socket_;
  Peer peer_;
  std::shared_ptr<ConnectionTable> table_;
  std::unique_ptr<ConnectionTable::Slot> slot_;
};

// Serves an accepted connection's requests in a task of its own, on the socket's strand.
void start_connection(tcp::socket socket, std::shared_ptr<ConnectionTable> table,
                      std::unique_ptr<ConnectionTable::Slot> slot, std::shared_ptr<const Router> router, Peer peer);

// Closes the connection if it still waits idle (on its strand); its request
// reader then ends it.
void close_if_idle(std::shared_ptr<TableEntry> c);

}  // namespace http::detail
