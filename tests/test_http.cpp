// The shared HTTP layer: routing, layers, body readers, keep-alive and WebSockets.
#include <gtest/gtest.h>

#include "http/cors.hpp"
#include "http/extract.hpp"
#include "http/http.hpp"
#include "platform/runtime.hpp"
#include "support/http_client.hpp"
#include "support/server_fixture.hpp"
#include "support/tcp_client.hpp"
#include "support/ws_client.hpp"

using namespace testing_support;
namespace asio = boost::asio;

namespace {

// Answers with text even when the message was binary. The coroutine holds its own shared pointer,
// so the socket lives as long as the session does.
asio::awaitable<void> echo_session(std::shared_ptr<http::WebSocket> ws) {
  for (;;) {
    auto m = co_await ws->receive();
    // An empty result means that no more messages will come. Both this and a close message end the
    // session.
    if (!m || m->kind == http::WebSocket::Kind::Close) co_return;
    co_await ws->send_text("echo:" + m->data);
  }
}

// Builds a new router on each call, so a test can add layers of its own without affecting the
// others.
std::shared_ptr<http::Router> sample_router() {
  auto r = std::make_shared<http::Router>();
  r->route("/hello", "GET", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "hi");
  });
  // POST is registered before GET on purpose of the allow header check: the expected value is
  // POST,GET,HEAD, in the order of registration.
  r->route("/both", "POST", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "post");
  });
  r->route("/both", "GET", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "get");
  });
  // Refuses in two stages: json_body() handles content type, size and syntax, and the record
  // reader then checks the fields.
  r->route("/json", "POST", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = co_await http::json_body(req);
    if (!body) co_return *body.refusal;
    http::RecordReader rec(*body.value, "struct Sample", {"enabled"});
    auto enabled = rec.boolean("enabled");
    // The field has to be read before ok() is asked, because reading is what records a missing or
    // wrong value. Only after this check may enabled be dereferenced.
    if (!rec.ok()) co_return http::json_shape_refusal(rec.error());
    co_return http::Response::json(200, {{"enabled", *enabled}});
  });
  r->route("/text", "POST", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = co_await http::text_body(req);
    if (!body) co_return *body.refusal;
    // Answers with the size and not the text, so a body of exactly 2 MiB can be checked by a short
    // number.
    co_return http::Response::text(200, std::to_string(body.value->size()));
  });
  r->route("/bad-text", "GET", [](http::Request&) -> asio::awaitable<http::Response> {
    // The last byte starts a two-byte UTF-8 sequence that never ends. By default nlohmann::json
    // throws when it dumps such a string, so the reply has to be made valid on the way out.
    co_return http::Response::json(200, {{"line", std::string("caf\xC3")}});
  });
  r->route("/ws", "GET", [](http::Request& req) -> asio::awaitable<http::Response> {
    // A request that is not a proper handshake gets its refusal as a normal HTTP answer, before
    // anything is switched.
    if (auto refusal = http::check_websocket_handshake(req)) co_return *refusal;
    co_return http::websocket_upgrade(echo_session);
  });
  // Sets the header after the inner answer is there, so it also lands on 404 and 405 answers that
  // no route produced.
  r->layer([](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
    auto res = co_await next(req);
    res.headers.set("x-outer", "1");
    co_return res;
  });
  return r;
}

}  // namespace

TEST(HttpRouter, RoutesMethodsAndFallbackInsideLayers) {
  TestServer server(sample_router());
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // Paths match exactly, including upper and lower case and a trailing slash, while the query is
  // left out of the match. HEAD is listed wherever GET is registered.
  std::vector<Case> cases = {
      {"GET", "/hello", 200, "hi", ""},
      {"GET", "/hello?x=1", 200, "hi", ""},
      {"GET", "/hello/", 404, "", ""},
      {"GET", "/HELLO", 404, "", ""},
      {"POST", "/hello", 405, "", "GET,HEAD"},
      {"GET", "/both", 200, "get", ""},
      {"PUT", "/both", 405, "", "POST,GET,HEAD"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    auto res = http_request("127.0.0.1", server.port(), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res.header("x-outer").value_or(""), "1") << "layers wrap every answer";
    EXPECT_EQ(res.header("allow").value_or(""), c.allow) << c.method << " " << c.target;
  }
}

TEST(HttpRouter, HeadIsServedByGetWithoutBody) {
  TestServer server(sample_router());
  // Both requests go out in one write on one connection. The second is there to show where the
  // answer to HEAD really ends.
  auto bytes = raw_exchange(server.port(), "HEAD /hello HTTP/1.1\r\nhost: x\r\n\r\nGET /hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  auto head_end = bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  auto responses = parse_responses(bytes.substr(0, head_end + 4), /*heads_only=*/true);
  ASSERT_EQ(responses.size(), 1u);
  // The length is that of the GET body "hi", although those two bytes are not sent.
  EXPECT_EQ(responses[0].header("content-length").value_or(""), "2");
  // The next response starts right after the HEAD answer's header block.
  EXPECT_EQ(bytes.substr(head_end + 4, 12), "HTTP/1.1 200");
}

TEST(HttpServer, KeepAliveServesSeveralRequestsAndSkipsUnreadBodies) {
  TestServer server(sample_router());
  // The /hello handler never reads its five bytes. The server has to skip them, or "abcde" would
  // be taken as the start of the next request. The last body is chunked, a single chunk of 4
  // bytes, and its length is found without a content-length.
  std::string wire =
      "GET /hello HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nabcde"
      "POST /text HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nxyz"
      "POST /text HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
  auto responses = parse_responses(raw_exchange(server.port(), wire));
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].body, "hi");
  EXPECT_EQ(responses[1].body, "3");
  EXPECT_EQ(responses[2].body, "4");
}

TEST(HttpExtract, BodyRefusals) {
  TestServer server(sample_router());
  struct Case {
    std::string target, content_type, body;
    int status;
    std::string text_prefix;
  };
  // The two sizes lie on either side of the limit: 2,097,152 bytes are accepted and one more is
  // refused.
  std::string big(2 * 1024 * 1024 + 1, 'a');
  std::string exact(2 * 1024 * 1024, 'a');
  // A wrong content type gives 415, broken syntax 400, and valid JSON of the wrong shape 422. Text
  // after the first complete value is ignored, unknown fields too, and an array is read by
  // position, so [false] sets enabled. Strings with a NUL need an explicit length: 16 bytes of
  // JSON, the NUL and "junk" make 21.
  std::vector<Case> cases = {
      {"/json", "text/plain", R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"/json", "", R"({"enabled":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"/json", "application/json; charset=utf-8", R"({"enabled":true,"x":1})", 200, R"({"enabled":true})"},
      {"/json", "application/vnd.x+json", R"([false])", 200, R"({"enabled":false})"},
      {"/json", "application/json", R"({"enabled":true} trailing)", 200, R"({"enabled":true})"},
      {"/json", "application/json", std::string("{\"enabled\":true}\0junk", 21), 200, R"({"enabled":true})"},
      {"/json", "application/json", "\xEF\xBB\xBF{\"enabled\":true}", 400,
       "Failed to parse the request body as JSON: parse error at line 1, column 1: syntax error - unexpected "
       "byte-order mark"},
      {"/json", "application/json", std::string("{\"enabled\":\0true}", 17), 400,
       "Failed to parse the request body as JSON: parse error at line 1, column 12: syntax error - unexpected NUL"},
      {"/json", "application/json; charset", R"({"enabled":true})", 415, "Expected request"},
      {"/json", "application/json;", R"({"enabled":true})", 415, "Expected request"},
      {"/json", "application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"/json", "application/json", "{\"enabled\":", 400, "Failed to parse the request body as JSON: "},
      {"/json", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `enabled`"},
      {"/json", "application/json", R"({"enabled":"yes"})", 422,
       "Failed to deserialize the JSON body into the target type: enabled: invalid type: string \"yes\", expected a boolean"},
      {"/json", "application/json", R"({"enabled":true,"enabled":false})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `enabled`"},
      {"/json", "application/json", big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"/text", "", exact, 200, "2097152"},
      {"/text", "", big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"/text", "", "ab\xff", 400, "Request body didn't contain valid UTF-8: "},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.target = c.target;
    // An empty entry means that no content-type header is added, which is not the same as sending
    // an empty one.
    if (!c.content_type.empty()) req.headers.push_back({"content-type", c.content_type});
    req.body = c.body;
    auto res = http_request("127.0.0.1", server.port(), req);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body.substr(0, 40);
    // Compares only as much as the case lists, because the parser's details after some of the
    // prefixes are left open.
    EXPECT_EQ(res.body.substr(0, c.text_prefix.size()), c.text_prefix) << c.body.substr(0, 40);
    // Refusals are plain text even on the JSON route.
    if (c.status != 200)
      EXPECT_EQ(res.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
}

TEST(HttpExtract, JsonContentTypesAreMediaTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // Letter case and outer spaces do not matter, and a +json suffix counts if something stands
  // before the plus. Each parameter needs a name and a value, and a quoted value must be closed,
  // so a lone trailing semicolon already makes the whole type invalid.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ; a=b;c=\"d;\\\"e\"", true},
      {"application/ld+json", true},
      {" application/json\t", true},
      {"application/+json", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; charset=utf 8", false},
      {"application/json, text/plain", false},
      {"application /json", false},
      {"application/json/x", false},
      {"application/", false},
      {"/json", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_json_content_type(c.value), c.json) << c.value;
  // Type and subtype come back in lower case, so callers can compare them directly.
  auto media = http::parse_media_type("Text/Plain; charset=UTF-8");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->type, "text");
  EXPECT_EQ(media->subtype, "plain");
}

TEST(HttpServer, AbsoluteFormTargetsAreReducedToTheirPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a?b", "/a?b"},
      {"*", "*"},
      {"http://127.0.0.1:8765/healthz", "/healthz"},
      {"HTTPS://h/a/b?c=d/e", "/a/b?c=d/e"},
      {"http://user@h:1?x=/y", "/?x=/y"},
      {"http://h", "/"},
      {"http://", "/"},
      {"ftp://h/x", "ftp://h/x"},
      {"127.0.0.1:8765", "127.0.0.1:8765"},
      {"http:/x", "http:/x"},
  };
  for (const auto& [target, reduced] : cases) EXPECT_EQ(http::origin_form(target), reduced) << target;

  TestServer server(sample_router());
  // The same rule through a running server: the full URL has to reach the /hello route.
  auto r = http_get(server.port(), "http://127.0.0.1/hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi");
}

TEST(HttpExtract, FormDecodingAndUtf8) {
  // A later value replaces an earlier one, so a is 2. A plus sign is a space while %2B is a real
  // plus, an invalid escape such as %zz stays as written, and a name without "=" gets an empty
  // value.
  auto m = http::form_map("a=1&b=x+y&c=%2B4&a=2&d=%zz&e");
  EXPECT_EQ(m["a"], "2");
  EXPECT_EQ(m["b"], "x y");
  EXPECT_EQ(m["c"], "+4");
  EXPECT_EQ(m["d"], "%zz");
  EXPECT_EQ(m["e"], "");
  // The literals are split because b is a hex digit and would otherwise become part of the escape
  // before it. The cut-off sequence e2 82 turns into one replacement character, not two.
  EXPECT_EQ(http::utf8_lossy("a\xff" "b\xe2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_FALSE(http::utf8_error("h\xC3\xA9llo").has_value());
  EXPECT_TRUE(http::utf8_error("\xED\xA0\x80").has_value());  // a UTF-16 surrogate
}

TEST(HttpCors, EchoAllowlistedOriginsAndAnswerPreflights) {
  auto r = sample_router();
  r->layer(http::cors_layer({.allow_origin = [](std::string_view o, const http::Request&) { return o == "http://ok"; },
                             .allow_methods = "GET,POST,OPTIONS",
                             .allow_headers = "authorization,content-type",
                             .max_age = "600"}));
  TestServer server(r);
  // The path has no route, so a 200 shows that the preflight was answered without reaching the
  // 404.
  auto pre = http_request("127.0.0.1", server.port(), {.method = "OPTIONS", .target = "/nowhere", .headers = {{"origin", "http://ok"}}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin").value_or(""), "http://ok");
  EXPECT_EQ(pre.header("access-control-allow-methods").value_or(""), "GET,POST,OPTIONS");
  EXPECT_EQ(pre.header("access-control-max-age").value_or(""), "600");
  auto other = http_get(server.port(), "/hello", {{"origin", "http://other"}});
  EXPECT_EQ(other.status, 200);
  // A foreign origin is still served, only without the header that lets a browser's script read
  // the answer. The vary header is sent here too, so that a cache keeps answers for different
  // origins apart.
  EXPECT_FALSE(other.header("access-control-allow-origin").has_value());
  EXPECT_EQ(other.header("vary").value_or(""), "origin, access-control-request-method, access-control-request-headers");
}

TEST(HttpWebSocket, HandshakeRefusalsAndEcho) {
  TestServer server(sample_router());
  auto plain = http_get(server.port(), "/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  // The connection header is searched as a list and the names are compared without regard to case.
  // The request therefore gets past those checks and fails only at the missing key.
  auto no_key = http_get(server.port(), "/ws",
                         {{"connection", "close, Upgrade"}, {"upgrade", "WebSocket"}, {"sec-websocket-version", "13"}});
  EXPECT_EQ(no_key.body, "`Sec-WebSocket-Key` header missing");

  WsClient ws(server.port(), "/ws", {{"sec-websocket-protocol", "chat"}});
  ASSERT_TRUE(ws.ok()) << ws.error();
  // The client offers a subprotocol, but the server picks none, so its answer must not name one.
  EXPECT_FALSE(ws.handshake_header("sec-websocket-protocol").has_value());
  ASSERT_TRUE(ws.send_text("one"));
  EXPECT_EQ(ws.receive().data, "echo:one");
  // The explicit lengths keep the NUL byte: 2 bytes are sent and 7 come back, 5 of them for
  // "echo:".
  ASSERT_TRUE(ws.send_binary(std::string("\0\1", 2)));
  EXPECT_EQ(ws.receive().data, std::string("echo:\0\1", 7));
}

TEST(HttpWebSocket, AnyRequestThatPassedTheChecksIsSwitched) {
  TestServer server(sample_router());
  // No Host field and a key longer than 24 characters: still 101, with the accept value of that key.
  auto bytes = raw_exchange_from(server.port(),
                                 "GET /ws HTTP/1.1\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                                 "sec-websocket-version: 13\r\nsec-websocket-key: " + std::string(30, 'x') + "\r\n\r\n",
                                 2000, /*stop_after_head=*/true)
                   .bytes;
  auto answers = parse_responses(bytes, true);
  ASSERT_EQ(answers.size(), 1u) << bytes;
  EXPECT_EQ(answers[0].status, 101);
  // The accept value is computed from the key that was sent, so the fixed key of 30 characters
  // always gives this text.
  EXPECT_EQ(answers[0].header("sec-websocket-accept").value_or(""), "99gX3QyMZHXHV2SvvZibEfXBmGw=");
  EXPECT_FALSE(answers[0].header("server"));
}

TEST(HttpServer, RawBytesInTheTargetAreRefusedAndJsonRepliesSurviveBadText) {
  TestServer server(sample_router());
  // A byte outside ASCII has to be percent-encoded in a target; sent raw, it is refused with 400
  // before any route is tried.
  auto answers = parse_responses(raw_exchange(server.port(), "GET /caf\xC3 HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400);
  auto res = http_get(server.port(), "/bad-text");
  EXPECT_EQ(res.status, 200);
  // The unfinished sequence has become U+FFFD, the bytes EF BF BD, and the reply is valid JSON.
  EXPECT_EQ(res.body, "{\"line\":\"caf\xEF\xBF\xBD\"}");
}

TEST(HttpWebSocket, AMessageOverTheLimitEndsTheSocket) {
  TestServer server(sample_router());
  WsClient ws(server.port(), "/ws");
  ASSERT_TRUE(ws.ok()) << ws.error();
  // One byte more than the limit. The result of the send is not checked, since the server may end
  // the socket before everything has gone out.
  ws.send_binary(std::string(http::WEBSOCKET_MAX_MESSAGE + 1, 'a'));
  EXPECT_TRUE(ws.receive(20000).closed);
}

namespace {

// An echo WebSocket server on a plain listener, without routing.
class PlainEchoServer {
 public:
  // The run time has to be up before the accept loop is spawned on it. The loop gets its own
  // shared pointer to the listener and is static, so it never touches this object.
  PlainEchoServer() {
    runtime::start(4);
    listener_ = http::bind("127.0.0.1", 0).listener;
    runtime::spawn(accept_loop(listener_), "plain echo accept");
  }
  // Closing the listener is what ends the accept loop, which then sees accepted.closed and
  // returns.
  ~PlainEchoServer() { listener_->close(); }
  unsigned short port() const { return listener_->port(); }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<http::Listener> listener) {
    for (;;) {
      auto accepted = co_await http::accept(listener);
      if (accepted.closed) co_return;
      // An accept without a stream is passed over and the loop goes on; only a closed listener
      // ends it.
      if (!accepted.stream) continue;
      // Fetched in a statement of its own because the order in which arguments are evaluated is
      // not fixed. Inside the call the stream could already have been moved away.
      auto ex = accepted.stream->executor();
      runtime::spawn(ex, session(std::move(accepted.stream)), "plain echo session");
    }
  }
  static asio::awaitable<void> session(std::shared_ptr<http::TcpStream> stream) {
    auto accepted = co_await http::accept_websocket(std::move(stream));
    // Without a socket the handshake has failed, and the connection ends with this coroutine.
    if (accepted.socket) co_await echo_session(std::move(accepted.socket));
  }
  std::shared_ptr<http::Listener> listener_;
};

// Ends without the blank line that closes the header block, so that a test can add fields such as
// content-length before it.
const std::string UPGRADE =
    "GET /ws HTTP/1.1\r\nhost: x\r\nconnection: Upgrade\r\nupgrade: websocket\r\nsec-websocket-version: 13\r\n"
    "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// A short client frame: final, masked.
std::string client_frame(unsigned char opcode, const std::string& payload) {
  static constexpr unsigned char KEY[4] = {0x11, 0x22, 0x33, 0x44};
  // The first byte holds the final bit and the opcode, the second the mask bit and the length. For
  // "one" as text these are 0x81 and 0x83. The payload may have at most 125 bytes, as 126 and 127
  // announce a longer length field.
  std::string frame = {static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(KEY), 4);
  // Each payload byte is combined with the key byte at its position modulo 4, as the protocol
  // demands of frames sent by a client.
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ KEY[i % 4]));
  return frame;
}

// The opcodes and payloads of the short server frames after the answer's head.
std::vector<std::pair<int, std::string>> server_frames(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> frames;
  std::size_t at = bytes.find("\r\n\r\n");
  if (at == std::string::npos) return frames;
  // Goes on only while both header bytes of a frame are there, so a cut-off header at the end of
  // the input is not read.
  for (at += 4; at + 2 <= bytes.size();) {
    // Server frames carry no mask, so the payload follows directly after two bytes. For 8a 01 70
    // the opcode is 0xA, the payload "p", and the position moves on by 3.
    const std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
    frames.emplace_back(static_cast<unsigned char>(bytes[at]) & 0x0F, bytes.substr(at + 2, length));
    at += 2 + length;
  }
  return frames;
}

}  // namespace

TEST(HttpWebSocket, FramesSentWithTheHandshakeReachTheSession) {
  TestServer routed(sample_router());
  PlainEchoServer plain;
  // Runs the same exchange against both ways of switching a connection, since each has to hand
  // over bytes that were read beyond the request head.
  for (unsigned short port : {routed.port(), plain.port()}) {
    TcpClient client(port);
    // Handshake and frames go out together, so the frames can already sit in the server's HTTP
    // buffer when it switches. If they were dropped there, the client would wait in vain.
    ASSERT_TRUE(client.send(UPGRADE + "\r\n" + client_frame(0x1, "one") + client_frame(0x9, "p")));
    // Waits for the pong to the ping "p": 0x8a is the final bit with opcode 0xA, and 01 the
    // length. It is the last frame expected, so the echo has arrived by then.
    const std::string bytes = client.read_until("\x8a\x01p");
    EXPECT_EQ(bytes.substr(0, 12), "HTTP/1.1 101") << port;
    const std::vector<std::pair<int, std::string>> expected = {{0x1, "echo:one"}, {0xA, "p"}};
    EXPECT_EQ(server_frames(bytes), expected) << (port == plain.port() ? "plain listener" : "router");
  }
}

TEST(HttpWebSocket, OnlyWholeRequestsAreSwitchedAndSessionsEndWithTheirPeer) {
  // Whether a layer read the body first (as the bridge's request log does) or nobody did.
  auto reading = sample_router();
  reading->layer([](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
    // The bodies used below, 10 and 5 bytes, fit well within this limit, so the layer never
    // refuses one itself.
    co_await req.read_body(1024);
    co_return co_await next(req);
  });
  for (const auto& router : {sample_router(), reading}) {
    TestServer server(router);
    // A body of 10 bytes declared, 5 sent, and the sending side closed.
    TcpClient cut(server.port());
    ASSERT_TRUE(cut.send(UPGRADE + "content-length: 10\r\n\r\n12345"));
    // Closes only the sending side. The server learns that the missing 5 bytes will not come,
    // while the client can still read the answer.
    cut.shutdown_send();
    const std::string answer = cut.read_until("\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
    EXPECT_TRUE(cut.wait_closed());

    // A declared body that arrives in full is read past; the frame after it is the session's.
    TcpClient whole(server.port());
    // Body and frame arrive in one piece, so the server has to split them exactly after the fifth
    // byte; otherwise "12345" would be read as frame data.
    ASSERT_TRUE(whole.send(UPGRADE + "content-length: 5\r\n\r\n12345" + client_frame(0x1, "two")));
    auto frames = server_frames(whole.read_until("echo:two"));
    // Exactly one frame may come back, which shows that the body was not passed to the session as
    // a message.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second, "echo:two");

    // The peer ends its stream: the session sees it and the server closes its side.
    whole.shutdown_send();
    EXPECT_TRUE(whole.wait_closed());
  }
}
