#pragma once
// The stream under a server WebSocket. Everything passes through unchanged,
// except the opening handshake's answer: Beast always adds a "Server" field
// naming itself, and the 101 answer is to hold only the handshake's fields and
// those the router's layers set, so that one line is left out of the first
// write. Bytes that the HTTP reader took in behind the handshake's request
// are handed over with preload() and read before the socket's own. Included
// by websocket.cpp only (it needs Beast).
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace http::detail {

// Removes the "Server" field line from the head of a 101 answer in text.
inline void drop_server_field(std::string& text) {
  if (!text.starts_with("HTTP/1.1 101")) return;
  const std::size_t head_end = text.find("\r\n\r\n");
  for (std::size_t line = text.find("\r\n"); line != std::string::npos && line < head_end;) {
    const std::size_t start = line + 2;
    const std::size_t end = text.find("\r\n", start);
    static constexpr std::string_view NAME = "server:";
    bool match = end != std::string::npos && end - start >= NAME.size();
    for (std::size_t i = 0; match && i < NAME.size(); ++i)
      match = std::tolower(static_cast<unsigned char>(text[start + i])) == NAME[i];
    if (match) {
      text.erase(line, end - line);
      return;
    }
    line = end;
  }
}

class AnswerFilter {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit AnswerFilter(boost::beast::tcp_stream next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return next_; }

  // Bytes that arrived before the socket was switched; the first reads return them.
  void preload(std::string bytes) { preloaded_ = std::move(bytes); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (preloaded_.empty()) {
            next_.async_read_some(buffers, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(preloaded_));
          preloaded_.erase(0, n);
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(ex, [handler = std::move(handler), n]() mutable {
            std::move(handler)(boost::system::error_code{}, n);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (answered_) {
            next_.async_write_some(buffers, std::move(handler));
            return;
          }
          answered_ = true;
          // The first write is the whole head of the answer: it is sent
          // filtered, and reported as written in full.
          const std::size_t total = boost::asio::buffer_size(buffers);
          auto text = std::make_shared<std::string>(boost::beast::buffers_to_string(buffers));
          drop_server_field(*text);
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::async_write(
              next_, boost::asio::buffer(*text),
              boost::asio::bind_executor(ex, [handler = std::move(handler), text, total](
                                                 boost::system::error_code ec, std::size_t) mutable {
                std::move(handler)(ec, ec ? std::size_t{0} : total);
              }));
        },
        token, buffers);
  }

 private:
  boost::beast::tcp_stream next_;
  std::string preloaded_;
  bool answered_ = false;
};

// The closing handshake's teardown, found by Beast through the stream's namespace.
inline void teardown(boost::beast::role_type role, AnswerFilter& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, AnswerFilter& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace http::detail
