// Request round trips through the HTTP layer over loopback keep-alive
// connections, and the hot paths of the Lovense road.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "http/http.hpp"
#include "loopback.hpp"
#include "platform/runtime.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_player.hpp"

namespace asio = boost::asio;

namespace {

// The port is a function-local static, so the lambda runs on the first call only: the run time and
// server start once, and later calls, including repeated runs of the benchmark, get the same port.
unsigned short start_server() {
  static unsigned short port = [] {
    runtime::start(4);
    auto router = std::make_shared<http::Router>();
    router->route("/Vibrate", "GET", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::json(200, proxy::ok_reply());
    });
    auto bound = http::bind("127.0.0.1", 0);
    runtime::spawn(http::serve(bound.listener, router), "bench server");
    // Holds a reference to the listener after the lambda's locals are gone, until the process
    // exits.
    static auto keep = bound.listener;
    return bound.listener->port();
  }();
  return port;
}

void BM_KeepAliveRoundTrip(benchmark::State& state) {
  unsigned short port = start_server();
  int fd = connect_loopback(port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string request = "GET /Vibrate?v=10 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    ::send(fd, request.data(), request.size(), 0);
    std::string got;
    // The answer is small: read until its body (the OK reply) has arrived.
    while (got.find("\"OK\"}") == std::string::npos) {
      // One recv may bring only part of the answer, and a keep-alive connection gives no end of
      // stream, so the pieces gather in got until the body's tail shows.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        state.SkipWithError("connection ended");
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}
// Wall time, because this thread mostly blocks in recv while the server's threads do the work.
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();

void BM_FunctionGrammar(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(proxy::parse_game_mode_action("Vibrate:10,Rotate:15,Pump:3"));
}
BENCHMARK(BM_FunctionGrammar);

void BM_PatternIntensity(benchmark::State& state) {
  std::vector<proxy::PatternAction> frames;
  // Frame 3 becomes {300, 10}, since 111 % 101 is 10; times end at 99900.
  for (int i = 0; i < 1000; ++i) frames.push_back({i * 100, (i * 37) % 101});
  std::int64_t t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(proxy::pattern_intensity(frames, t));
    // Jumps about ten frames per step and wraps: 99654 is followed by 631.
    t = (t + 977) % 100000;
  }
}
BENCHMARK(BM_PatternIntensity);

}  // namespace
