// What peers cannot take from the HTTP servers: body memory and time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "http/extract.hpp"
#include "http/http.hpp"
#include "support/http_client.hpp"
#include "support/server_fixture.hpp"
#include "support/tcp_client.hpp"

using namespace testing_support;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Lowers the servers' limits for one test.
class ScopedLimits {
 public:
  explicit ScopedLimits(const http::ServerLimits& limits) : saved_(http::server_limits()) {
    http::set_server_limits(limits);
  }
  ~ScopedLimits() { http::set_server_limits(saved_); }

 private:
  http::ServerLimits saved_;
};

std::shared_ptr<http::Router> limits_router() {
  auto r = std::make_shared<http::Router>();
  r->route("/hello", "GET", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "hi");
  });
  r->route("/text", "POST", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = co_await http::text_body(req);
    if (!body) co_return *body.refusal;
    co_return http::Response::text(200, std::to_string(body.value->size()));
  });
  r->layer([](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
    auto res = co_await next(req);
    res.headers.set("x-layer", "1");
    co_return res;
  });
  return r;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string post_head(std::size_t length) {
  return "POST /text HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string HELLO = "GET /hello HTTP/1.1\r\nhost: x\r\n\r\n";

// One request on a kept-alive connection; the answer's body.
std::string ask(TcpClient& c, const std::string& request = HELLO) {
  if (!c.send(request)) return "(send failed)";
  auto answers = parse_responses(c.read_until("\r\n\r\nhi"));
  return answers.size() == 1 ? answers[0].body : "(no answer)";
}

}  // namespace

TEST(HttpLimits, BodiesShareOneBudgetThatAnsweredBodiesGiveBack) {
  ScopedLimits limits({.body_budget = 256 * 1024});
  TestServer server(limits_router());
  ASSERT_EQ(http::body_bytes_held(), 0u);

  // A body held back by its last byte keeps its share of the budget.
  const std::string part(200 * 1024, 'a');
  TcpClient held(server.port());
  ASSERT_TRUE(held.send(post_head(part.size() + 1) + part));
  ASSERT_TRUE(wait_until([&] { return http::body_bytes_held() >= part.size(); }));

  // Another body that does not fit beside it is refused, and its connection closed.
  TcpClient refused(server.port());
  ASSERT_TRUE(refused.send(post_head(100 * 1024) + std::string(100 * 1024, 'b')));
  auto answers = parse_responses(refused.read_until(std::string(http::BODY_BUDGET_REFUSAL)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_EQ(answers[0].body, http::BODY_BUDGET_REFUSAL);
  EXPECT_EQ(answers[0].header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(answers[0].header("connection").value_or(""), "close");
  EXPECT_EQ(answers[0].header("x-layer").value_or(""), "1") << "the layers' fields stay";
  EXPECT_TRUE(refused.wait_closed());

  // The held body completes; once answered, its bytes go back to the budget.
  ASSERT_TRUE(held.send("a"));
  answers = parse_responses(held.read_until("\r\n\r\n204801"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "204801");
  EXPECT_TRUE(wait_until([] { return http::body_bytes_held() == 0; })) << http::body_bytes_held();
  EXPECT_TRUE(held.still_open()) << "a body within the budget keeps its connection";

  auto fits = http_call(server.port(), "POST", "/text", {}, std::string(200 * 1024, 'c'));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "204800");

  // A peer that leaves in the middle of its body gives its share back too.
  TcpClient gone(server.port());
  ASSERT_TRUE(gone.send(post_head(part.size() + 1) + part));
  ASSERT_TRUE(wait_until([&] { return http::body_bytes_held() >= part.size(); }));
  gone.close();
  EXPECT_TRUE(wait_until([] { return http::body_bytes_held() == 0; })) << http::body_bytes_held();
}

TEST(HttpLimits, RequestsThatStopArrivingEndTheirConnection) {
  ScopedLimits limits({.stall_timeout = 200ms});
  TestServer server(limits_router());
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a head cut short", "GET /hello HTTP/1.1\r\nhost: x\r\n"},
      {"a body cut short", post_head(10) + "12345"},
      {"a chunked body cut short", "POST /text HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab"},
      {"the second request cut short", HELLO + "GET /hello HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    TcpClient client(server.port());
    ASSERT_TRUE(client.send(c.bytes)) << c.what;
    EXPECT_TRUE(client.wait_closed(3000)) << c.what;
  }
  EXPECT_TRUE(wait_until([] { return http::body_bytes_held() == 0; }));

  // Between requests a kept-alive connection waits as long as its peer likes.
  TcpClient idle(server.port());
  EXPECT_EQ(ask(idle), "hi");
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(idle.still_open());
  EXPECT_EQ(ask(idle), "hi");

  // The time-out counts from the last byte, not from the request's start.
  TcpClient slow(server.port());
  for (char ch : HELLO) {
    ASSERT_TRUE(slow.send(std::string(1, ch)));
    std::this_thread::sleep_for(30ms);
  }
  auto answers = parse_responses(slow.read_until("\r\n\r\nhi"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "hi");
}
