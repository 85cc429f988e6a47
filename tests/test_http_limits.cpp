// What peers cannot take from the HTTP servers: body memory, time, connections
// and file handles.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "http/extract.hpp"
#include "http/http.hpp"
#include "logger.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/raw_ws.hpp"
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

// A WebSocket that keeps every message it receives until told "release".
std::shared_ptr<http::Router> keeping_ws_router() {
  auto r = std::make_shared<http::Router>();
  r->route("/ws", "GET", [](http::Request& req) -> asio::awaitable<http::Response> {
    if (auto refusal = http::check_websocket_handshake(req)) co_return *refusal;
    co_return http::websocket_upgrade([](std::shared_ptr<http::WebSocket> ws) -> asio::awaitable<void> {
      std::vector<http::WebSocket::Message> kept;
      while (auto m = co_await ws->receive()) {
        if (m->kind == http::WebSocket::Kind::Close) break;
        if (m->data == "release") {
          kept.clear();
          co_await ws->send_text("released");
          continue;
        }
        co_await ws->send_text(std::to_string(m->data.size()));
        kept.push_back(std::move(*m));
      }
    });
  });
  return r;
}

// Incoming WebSocket messages share one budget while they are read and while
// their handler keeps them: one that would pass it is refused with 1013 and
// its connection closed; small messages still pass; what the handler lets go
// of goes back to the budget.
TEST(HttpLimits, WebSocketMessagesShareOneBudget) {
  ScopedLimits limits({.websocket_budget = 1024 * 1024});
  TestServer server(keeping_ws_router());
  const std::string large(600 * 1024, 'x');

  RawWs keeper(server.port(), "/ws");
  ASSERT_TRUE(keeper.ok());
  ASSERT_TRUE(keeper.send_text(large));
  EXPECT_EQ(keeper.receive().value_or("<none>"), std::to_string(large.size()));
  EXPECT_GE(http::websocket_bytes_held(), large.size()) << "kept by its handler";

  RawWs refused(server.port(), "/ws");
  ASSERT_TRUE(refused.ok());
  ASSERT_TRUE(refused.send_text(large));
  EXPECT_EQ(refused.receive(), std::nullopt);
  EXPECT_EQ(refused.close_code(), http::WEBSOCKET_BUSY_CLOSE_CODE);

  {
    RawWs small(server.port(), "/ws");
    ASSERT_TRUE(small.ok());
    ASSERT_TRUE(small.send_text("hi"));
    EXPECT_EQ(small.receive().value_or("<none>"), "2") << "small messages still pass";
  }

  ASSERT_TRUE(keeper.send_text("release"));
  EXPECT_EQ(keeper.receive().value_or("<none>"), "released");
  EXPECT_TRUE(wait_until([] { return http::websocket_bytes_held() == 0; })) << http::websocket_bytes_held();
  RawWs later(server.port(), "/ws");
  ASSERT_TRUE(later.send_text(large));
  EXPECT_EQ(later.receive().value_or("<none>"), std::to_string(large.size())) << "the budget was given back";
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

TEST(HttpLimits, PastTheCapTheLongestIdleConnectionMakesRoom) {
  ScopedLimits limits({.connection_cap = 3});
  TestServer server(limits_router());
  auto idle_client = [&] {
    auto c = std::make_unique<TcpClient>(server.port());
    EXPECT_EQ(ask(*c), "hi");
    std::this_thread::sleep_for(20ms);  // back on the idle list before the next one comes
    return c;
  };
  auto a = idle_client();
  auto b = idle_client();
  auto c = idle_client();
  auto d = idle_client();
  EXPECT_TRUE(a->wait_closed()) << "the longest idle connection is closed for the fourth";
  EXPECT_TRUE(b->still_open());
  EXPECT_TRUE(c->still_open());

  // Connections in the middle of a request are never closed for a new one: it is refused.
  const std::string half = "GET /hello HTTP/1.1\r\n";
  for (auto* busy : {b.get(), c.get(), d.get()}) ASSERT_TRUE(busy->send(half));
  std::this_thread::sleep_for(50ms);
  TcpClient refused(server.port());
  auto answers = parse_responses(refused.read_until("too many open connections"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_EQ(answers[0].body, "too many open connections");
  EXPECT_TRUE(refused.wait_closed());

  // A connection idle again is the one to go.
  ASSERT_TRUE(b->send("host: x\r\n\r\n"));
  EXPECT_EQ(parse_responses(b->read_until("\r\n\r\nhi")).size(), 1u);
  std::this_thread::sleep_for(20ms);
  TcpClient e(server.port());
  EXPECT_EQ(ask(e), "hi");
  EXPECT_TRUE(b->wait_closed());
  EXPECT_TRUE(c->still_open());
  EXPECT_TRUE(d->still_open());
}

TEST(HttpLimits, TheDerivedCapLeavesHandlesForEveryListenerAndMore) {
  for (std::size_t limit : {64u, 256u, 1024u, 20000u, 524288u}) {
    const std::size_t cap = http::connection_cap_for(limit);
    EXPECT_GE(cap, 1u) << limit;
    EXPECT_LT(5 * cap, limit) << limit;
  }
  EXPECT_GT(http::connection_cap_for(524288), http::connection_cap_for(1024));
}

// ---- A server in a process of its own, with few file handles ---------------

namespace {

constexpr const char* CHILD_TEST = "HttpLimitsChild.DISABLED_ServeUntilKilled";

// The test binary again, running only CHILD_TEST with a file-handle limit of
// its own; its standard output goes to a file.
class ServerProcess {
 public:
  ServerProcess(rlim_t file_limit, std::size_t connection_cap) : dir_(make_temp_dir()) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QH_CHILD_PORT_FILE=" + dir_ + "/port");
    env.push_back("QH_CHILD_CONNECTION_CAP=" + std::to_string(connection_cap));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = std::string("--gtest_filter=") + CHILD_TEST,
                also = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
    const std::string out = dir_ + "/out";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      rlimit limit{file_limit, file_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::execve(self.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The port the child serves on, once it listens.
  unsigned short port() {
    unsigned short port = 0;
    wait_until([&] { return (port = static_cast<unsigned short>(std::atoi(read_file(dir_ + "/port").c_str()))) != 0; },
               20000ms);
    return port;
  }
  std::string output() const { return read_file(dir_ + "/out"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(HttpLimitsChild, DISABLED_ServeUntilKilled) {
  const char* port_file = std::getenv("QH_CHILD_PORT_FILE");
  if (!port_file) GTEST_SKIP() << "run by the file-handle tests only";
  ScopedLimits limits({.connection_cap = static_cast<std::size_t>(std::atoll(std::getenv("QH_CHILD_CONNECTION_CAP")))});
  TestServer server(limits_router());
  // The log's first line starts its standard-output writer thread: here, while
  // handles are free, as the program's start-up lines do. (A thread started
  // with no handle left trips the sanitizers' own memory probe, which needs a
  // pipe.)
  logger::write_line("serving on " + std::to_string(server.port()));
  const std::string temp = std::string(port_file) + ".new";
  std::ofstream(temp) << server.port();
  std::rename(temp.c_str(), port_file);
  std::this_thread::sleep_for(120s);
}

TEST(HttpLimits, IdleConnectionsNeverTakeTheLastFileHandles) {
  // The cap that the child derives from its 128 handles closes idle
  // connections long before accepting could fail.
  ServerProcess child(128, 0);
  const unsigned short port = child.port();
  ASSERT_NE(port, 0) << child.output();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 150; ++i) {
    clients.push_back(std::make_unique<TcpClient>(port));
    ASSERT_EQ(ask(*clients.back()), "hi") << "connection " << i;
  }
  EXPECT_TRUE(clients.front()->wait_closed());
  EXPECT_EQ(child.output().find("cannot accept"), std::string::npos) << child.output();
}

TEST(HttpLimits, AListenerOutOfFileHandlesPausesAndRecovers) {
  ServerProcess child(128, 1000);
  const unsigned short port = child.port();
  ASSERT_NE(port, 0) << child.output();
  // More connections than the child has handles: the last ones wait unaccepted.
  std::vector<std::unique_ptr<TcpClient>> answered, waiting;
  for (int i = 0; i < 150; ++i) {
    auto c = std::make_unique<TcpClient>(port);
    ASSERT_TRUE(c->send(HELLO));
    auto& into = parse_responses(c->read_until("\r\n\r\nhi", 100)).size() == 1 ? answered : waiting;
    into.push_back(std::move(c));
  }
  ASSERT_FALSE(answered.empty());
  ASSERT_FALSE(waiting.empty());
  EXPECT_TRUE(wait_until([&] { return child.output().find("cannot accept") != std::string::npos; }))
      << child.output();

  // Handles come free: every waiting connection is served.
  answered.clear();
  for (auto& c : waiting) EXPECT_EQ(parse_responses(c->read_until("\r\n\r\nhi", 5000)).size(), 1u);
  // The child logs through a writer thread of its own: its line may come after the replies.
  EXPECT_TRUE(wait_until([&] { return child.output().find(" accepting again") != std::string::npos; }, 10s))
      << child.output();
  const std::string out = child.output();
  EXPECT_NE(out.find(" cannot accept: Too many open files (os error 24); trying again every second"), std::string::npos)
      << out;
}
