#pragma once
// The stream under a server WebSocket, and its one writer. Every byte written
// to the socket goes through the write gate here: the frames of our messages
// (written by the WebSocket from where they are) and Beast's own writes (the
// handshake's answer, pongs, Close frames), so that no write ever lands
// inside another. Beast's writes are each made whole before the gate opens
// again. Beast's first write, the handshake's answer, loses the "Server" field
// that Beast always adds. Bytes that the HTTP reader took in behind the
// handshake's request are handed over with preload() and read before the
// socket's own. Included by websocket.cpp only (it needs Beast).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace http::detail {

// Removes the "Server" field line from the head of an answer in text.
inline void drop_server_field(std::string& text) {
  if (!text.starts_with("HTTP/")) return;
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

  explicit AnswerFilter(boost::beast::tcp_stream next) : next_(std::move(next)), gate_(next_.get_executor(), 1) {
    gate_.try_send(boost::system::error_code{});
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return next_; }

  // Bytes that arrived before the socket was switched; the first reads return them.
  void preload(std::string bytes) { preloaded_ = std::move(bytes); }

  // Called (on the strand) when Beast starts to write a Close frame.
  void on_close_frame(std::function<void()> f) { on_close_frame_ = std::move(f); }

  // The write gate, for writes of our own: try_lock() takes it when it is free
  // (waiting on the channel would resume the writer only after all the work
  // queued meanwhile), wait_lock() waits for it in turn otherwise.
  bool try_lock() { return gate_.try_receive([](boost::system::error_code) {}); }
  boost::asio::awaitable<void> wait_lock() {
    co_await gate_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void unlock() { gate_.try_send(boost::system::error_code{}); }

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

  // Beast's writes: each one waits for the gate, is written whole and is
  // reported as written in full.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t total = boost::asio::buffer_size(buffers);
          auto text = std::make_shared<std::string>(boost::beast::buffers_to_string(buffers));
          if (!answered_) {
            answered_ = true;
            drop_server_field(*text);
          } else if (!text->empty() && static_cast<unsigned char>((*text)[0]) == 0x88 && on_close_frame_) {
            on_close_frame_();
          }
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          auto write = [this, ex, text, total, handler = std::move(handler)](boost::system::error_code ec) mutable {
            if (ec) {  // the gate went with the stream
              std::move(handler)(ec, std::size_t{0});
              return;
            }
            boost::asio::async_write(
                next_, boost::asio::buffer(*text),
                boost::asio::bind_executor(ex, [this, handler = std::move(handler), text, total](
                                                   boost::system::error_code ec, std::size_t) mutable {
                  unlock();
                  std::move(handler)(ec, ec ? std::size_t{0} : total);
                }));
          };
          if (try_lock()) {
            write(boost::system::error_code{});
          } else {
            gate_.async_receive(boost::asio::bind_executor(ex, std::move(write)));
          }
        },
        token, buffers);
  }

 private:
  boost::beast::tcp_stream next_;
  // One token: whoever holds it writes to the socket.
  boost::asio::experimental::channel<void(boost::system::error_code)> gate_;
  std::function<void()> on_close_frame_;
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
