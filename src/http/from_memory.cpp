// Requests from memory through a router, read and answered as a connection
// of the server reads and answers them.
#include "http/from_memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <exception>
#include <optional>
#include <sstream>

#include "http/request_head.hpp"

namespace http {

namespace {

namespace bhttp = boost::beast::http;

// The limits of the server's connections.
using detail::DRAIN_LIMIT;
using detail::HEADER_LIMIT;

// The server's answer to bytes that are not a request it can serve.
constexpr std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Feeds the parser from `rest` until it has what it asked for (the head, or the
// whole message); the end of `rest` is the end of the stream.
void feed(bhttp::request_parser<bhttp::string_body>& parser, std::string_view& rest, bool whole,
          boost::system::error_code& ec) {
  auto ready = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  while (!ready()) {
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == bhttp::error::need_more || (!ec && (used == 0 || rest.empty()) && !ready())) {
      // Everything left was offered: the stream ends here.
      ec = {};
      parser.put_eof(ec);
      if (!ec && !ready()) ec = bhttp::error::partial_message;
      return;
    }
    if (ec) return;
  }
}

asio::awaitable<void> answer(const Router& router, Request& request, Response& out) {
  out = co_await router.handle(request);
}

// Runs the router on a private io_context until the answer is there.
Response run_router(const Router& router, Request& request) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Response response;
  std::exception_ptr failure;
  asio::co_spawn(io, answer(router, request, response), [&](std::exception_ptr e) {
    failure = e;
    work.reset();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return response;
}

// The answer in wire form, as the server writes it.
std::string wire_form(const Request& request, const Response& response, bool keep_alive) {
  const bool head = request.method == "HEAD";
  const bool no_length = (response.status >= 100 && response.status < 200) || response.status == 204 ||
                         response.status == 304;
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status),
                                          request.version == 10 ? 10u : 11u};
  for (const auto& h : response.headers.all()) out.insert(h.name, h.value);
  if (!no_length) out.set(bhttp::field::content_length, std::to_string(response.body.size()));
  if (!head && !no_length) out.body() = response.body;
  out.keep_alive(keep_alive);
  std::ostringstream text;
  if (head || no_length) text << out.base();
  else text << out;
  return text.str();
}

}  // namespace

std::vector<MemoryAnswer> serve_from_memory(const Router& router, std::string_view bytes, const Peer& peer) {
  std::vector<MemoryAnswer> answers;
  auto refuse = [&answers] {
    MemoryAnswer a;
    a.response = Response::empty(400);
    a.wire = std::string(BAD_REQUEST);
    answers.push_back(std::move(a));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(DRAIN_LIMIT);
    boost::system::error_code ec;
    feed(parser, rest, false, ec);
    if (ec) {
      refuse();
      break;
    }
    const auto& head = parser.get();
    if (!detail::target_is_uri_text(head.target())) {
      refuse();
      break;
    }
    Request request = detail::request_from_head(head, peer);
    const bool keep_alive = head.keep_alive();

    // The server reads the body when the handler asks for it; from memory it is
    // there already. One that cannot be read closes the connection.
    feed(parser, rest, true, ec);
    if (ec) break;
    MemoryAnswer a;
    a.body = std::move(parser.get().body());
    request.set_body(a.body);
    a.response = run_router(router, request);
    a.keep_alive = keep_alive;
    a.wire = wire_form(request, a.response, keep_alive);
    a.request = std::move(request);
    answers.push_back(std::move(a));
    if (!keep_alive) break;
  }
  return answers;
}

}  // namespace http
