// Requests served from memory answer byte for byte as a connection of the
// real server answers the same bytes.
#include <gtest/gtest.h>

#include "http/extract.hpp"
#include "http/from_memory.hpp"
#include "support/server_fixture.hpp"
#include "support/tcp_client.hpp"

using namespace testing_support;
namespace asio = boost::asio;

namespace {

std::shared_ptr<http::Router> sample_router() {
  auto r = std::make_shared<http::Router>();
  r->route("/echo", "GET", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, req.target + " " + std::string(req.headers.get("x-a").value_or("-")));
  });
  r->route("/body", "POST", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = co_await http::text_body(req);
    if (!body) co_return *body.refusal;
    co_return http::Response::text(200, "[" + *body.value + "]");
  });
  r->route("/none", "POST", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::empty(204);
  });
  r->route("/ws", "GET", [](http::Request& req) -> asio::awaitable<http::Response> {
    if (auto refusal = http::check_websocket_handshake(req)) co_return *refusal;
    co_return http::Response::empty(500);
  });
  r->layer([](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
    auto res = co_await next(req);
    res.headers.set("x-outer", "1");
    co_return res;
  });
  return r;
}

std::string from_memory(const http::Router& router, const std::string& bytes) {
  std::string wire;
  for (const auto& a : http::serve_from_memory(router, bytes, {.address = "127.0.0.1", .port = 1, .v6 = false}))
    wire += a.wire;
  return wire;
}

}  // namespace

TEST(FromMemory, AnswersAsTheServerDoes) {
  auto router = sample_router();
  TestServer server(router);
  // Each case ends the connection: a "close", an HTTP/1.0 request or bytes that are no request.
  const std::vector<std::string> cases = {
      "GET /echo?x=1 HTTP/1.1\r\nx-a: b\r\n\r\nHEAD /echo HTTP/1.1\r\n\r\n"
      "GET /echo HTTP/1.1\r\nconnection: close\r\n\r\n",
      "POST /body HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcPOST /body HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
      "2\r\nde\r\n0\r\n\r\nGET /echo HTTP/1.0\r\n\r\n",
      "POST /none HTTP/1.1\r\ncontent-length: 1\r\n\r\nxPUT /echo HTTP/1.1\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\n\r\nBAD\r\n\r\n",
      "GET http://127.0.0.1:1/echo?q HTTP/1.1\r\n\r\nGET /\xC3\xA9 HTTP/1.1\r\n\r\n",
      "POST /body HTTP/1.1\r\ncontent-length: 2\r\nconnection: close\r\n\r\n\xFF\xFE",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    TcpClient client(server.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(bytes));
    const std::string from_server = client.read_until("\x01 never sent");
    EXPECT_EQ(from_memory(*router, bytes), from_server);
  }
}

// Where memory differs from a socket: the end of the bytes is the end of the
// stream, and there is no connection to hand to a WebSocket.
TEST(FromMemory, EndOfBytesEndsTheStreamAndNothingIsUpgraded) {
  auto router = sample_router();
  EXPECT_EQ(from_memory(*router, "GET /echo HTTP/1.1\r\nx-a: partial"),
            "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(from_memory(*router, "POST /body HTTP/1.1\r\ncontent-length: 9\r\n\r\nshort"), "");
  const std::string handshake =
      "GET /ws HTTP/1.1\r\nconnection: upgrade\r\nupgrade: websocket\r\nsec-websocket-version: 13\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  auto answers = http::serve_from_memory(*router, handshake, {.address = "127.0.0.1", .port = 1, .v6 = false});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].response.status, 426);
}

TEST(FromMemory, KeepsEachRequestAndItsBody) {
  auto router = sample_router();
  auto answers = http::serve_from_memory(
      *router, "POST /body?a=1 HTTP/1.1\r\ncontent-length: 2\r\nx-a: v\r\n\r\nhiGET /echo HTTP/1.1\r\n\r\n",
      {.address = "127.0.0.1", .port = 1, .v6 = false});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].request.method, "POST");
  EXPECT_EQ(answers[0].request.path, "/body");
  EXPECT_EQ(answers[0].request.query, "a=1");
  EXPECT_EQ(answers[0].request.headers.get("x-a"), "v");
  EXPECT_EQ(answers[0].body, "hi");
  EXPECT_EQ(answers[0].response.body, "[hi]");
  EXPECT_TRUE(answers[0].keep_alive);
  EXPECT_EQ(answers[1].request.target, "/echo");
  EXPECT_EQ(answers[1].response.status, 200);
}
