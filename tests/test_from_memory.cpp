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

// Answers whose fields or status take the less common ways through the writer.
const std::vector<http::Response>& fields_cases() {
  // Built once, on the first call. The position of a row is the N of "/fields?N", and the test
  // loops up to size(), so a new row is covered without further change.
  static const std::vector<http::Response> cases = [] {
    std::vector<http::Response> out;
    // Uses add(), which lets one answer hold the same name more than once, as the row with x-a and
    // X-A needs.
    auto with = [&out](http::Response res, std::vector<http::Header> fields) {
      for (auto& f : fields) res.headers.add(std::move(f.name), std::move(f.value));
      out.push_back(std::move(res));
    };
    // Blanks around a value, an empty value and a value of nothing but blanks: both writers have
    // to treat them alike.
    with(http::Response::text(200, "padded"), {{"x-pad", " \t a b \t"}, {"X-Empty", ""}, {"x-blank", "   "}});
    with(http::Response::text(200, "repeats"), {{"x-a", "1"}, {"x-b", "2"}, {"X-A", "3"}});
    // The handler names a connection field itself, here and in the next row, which meets the one
    // the writer would choose from the request.
    with(http::Response::text(200, "own connection"), {{"Connection", "keep-alive"}});
    with(http::Response::text(200, "own connection"), {{"connection", "upgrade"}});
    // The handler's length of 99 stands against a body of 10 bytes.
    with(http::Response::text(200, "own length"), {{"content-length", "99"}});
    // 299 and 599 have no standard reason phrase, so the status line needs a fallback.
    with(http::Response::text(299, "unknown status"), {});
    with(http::Response::text(599, "unknown status"), {});
    // HTTP allows no body with 204 or 304, so the text given here must not reach the wire.
    with(http::Response::text(204, "dropped"), {{"x-a", "1"}});
    with(http::Response::text(304, "dropped"), {});
    with(http::Response::empty(404), {});
    return out;
  }();
  return cases;
}

// Builds the routes that both sides of a comparison share, so a difference in the answers comes
// from how the bytes were read or written and not from a handler.
std::shared_ptr<http::Router> sample_router() {
  auto r = std::make_shared<http::Router>();
  r->route("/echo", "GET", [](http::Request& req) -> asio::awaitable<http::Response> {
    // The "-" makes a missing x-a visible: "GET /echo" without the field answers "/echo -".
    co_return http::Response::text(200, req.target + " " + std::string(req.headers.get("x-a").value_or("-")));
  });
  r->route("/body", "POST", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = co_await http::text_body(req);
    if (!body) co_return *body.refusal;
    co_return http::Response::text(200, "[" + *body.value + "]");
  });
  // Leaves the request body unread. The byte "x" sent to it in the test still has to be skipped,
  // or the request behind it would begin with that byte.
  r->route("/none", "POST", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::empty(204);
  });
  r->route("/ws", "GET", [](http::Request& req) -> asio::awaitable<http::Response> {
    if (auto refusal = http::check_websocket_handshake(req)) co_return *refusal;
    // Reached when the handshake check has no objection. The 500 differs from the 426 the last but
    // one test expects, so the two outcomes can't be confused.
    co_return http::Response::empty(500);
  });
  // "/fields?N": the answer of row N of fields_cases().
  r->route("/fields", "GET", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return fields_cases().at(std::stoul(req.query.value_or("0")));
  });
  // Adds a field after the route has answered, which shows whether both ways of serving run the
  // layers.
  r->layer([](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
    auto res = co_await next(req);
    res.headers.set("x-outer", "1");
    co_return res;
  });
  return r;
}

// Joins the answers in order, because the bytes may hold several requests and a connection would
// return their answers as one stream.
std::string from_memory(const http::Router& router, const std::string& bytes) {
  std::string wire;
  for (const auto& a : http::serve_from_memory(router, bytes, {.address = "127.0.0.1", .port = 1, .v6 = false}))
    wire += a.wire;
  return wire;
}

// What the server writes back on one connection for these bytes, until it closes.
std::string from_server(const TestServer& server, const std::string& bytes) {
  // The awaited text does not occur in the answers, so the read goes on until the server closes.
  // Bytes that leave the connection open would make it wait.
  TcpClient client(server.port());
  if (!client.ok() || !client.send(bytes)) return "(no connection)";
  return client.read_until("\x01 never sent");
}

}  // namespace

// Several requests sit back to back in one string, so an error in finding the end of one shows up
// in the answer to the next. In the second case "abc" is directly followed by "POST": the
// content-length of 3 alone separates them.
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
    EXPECT_EQ(from_memory(*router, bytes), from_server(server, bytes));
  }
}

// Each row is fetched six times, four on one connection and two on another, to cover the version,
// the method and the connection field together.
TEST(FromMemory, FieldsAndStatusesAnswerAsTheServerDoes) {
  auto router = sample_router();
  TestServer server(router);
  for (std::size_t i = 0; i < fields_cases().size(); ++i) {
    const std::string target = "/fields?" + std::to_string(i);
    // Kept alive in 1.1 and in 1.0, the head alone, then closed in 1.1 and in 1.0.
    for (const std::string& bytes :
         {"GET " + target + " HTTP/1.1\r\n\r\nHEAD " + target + " HTTP/1.0\r\nconnection: keep-alive\r\n\r\n" +
              "GET " + target + " HTTP/1.0\r\nconnection: keep-alive\r\n\r\nGET " + target + " HTTP/1.0\r\n\r\n",
          "HEAD " + target + " HTTP/1.1\r\n\r\nGET " + target + " HTTP/1.1\r\nconnection: close\r\n\r\n"}) {
      SCOPED_TRACE(bytes);
      EXPECT_EQ(from_memory(*router, bytes), from_server(server, bytes));
    }
  }
}

// Where memory differs from a socket: the end of the bytes is the end of the
// stream, and there is no connection to hand to a WebSocket.
TEST(FromMemory, EndOfBytesEndsTheStreamAndNothingIsUpgraded) {
  auto router = sample_router();
  // The header block stops before its blank line, so the request can't be completed and is
  // refused.
  EXPECT_EQ(from_memory(*router, "GET /echo HTTP/1.1\r\nx-a: partial"),
            "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  // Nine bytes are announced and five arrive. The request gets no answer at all, not even a 400.
  EXPECT_EQ(from_memory(*router, "POST /body HTTP/1.1\r\ncontent-length: 9\r\n\r\nshort"), "");
  const std::string handshake =
      "GET /ws HTTP/1.1\r\nconnection: upgrade\r\nupgrade: websocket\r\nsec-websocket-version: 13\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  auto answers = http::serve_from_memory(*router, handshake, {.address = "127.0.0.1", .port = 1, .v6 = false});
  ASSERT_EQ(answers.size(), 1u);
  // The handshake is complete and would pass on a socket, so the 426 comes from the lack of a
  // connection to upgrade.
  EXPECT_EQ(answers[0].response.status, 426);
}

// Each answer carries the parsed request, its body and the response. The body "hi" is still there
// although the handler has read it, and the GET right behind it starts a second entry.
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
