// The game-facing servers measured to the game link: a web-app client on a
// WebSocket to "/game-link" of a bridge served in this process.
//  - TCode tick fidelity: 10 games stream L0/R0 lines at 1 kHz for 10 s; the
//    client times the ticks it receives, beside a bare 20 ms timer on the same
//    run time, and counts messages per axis per tick.
//  - Handy velocity: a PUT until its "handy-cmd" reaches the client, beside a
//    raw loopback ping-pong.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "in_process_bridge.hpp"
#include "http/http.hpp"
#include "platform/runtime.hpp"
#include "proxy/routers.hpp"
#include "proxy_handy_emu.hpp"
#include "proxy_tcode.hpp"
#include "support/tcp_client.hpp"
#include "support/ws_client.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing_support::TcpClient;
using testing_support::WsClient;

namespace {

using bench_support::ms;
using bench_support::percentile;

unsigned short bridge_port() { return bench_support::bridge_port(4); }

// Opens the game link and sends one message; waits for the answer of that type.
std::unique_ptr<WsClient> game_link_with(const json& request, const std::string& answer_type) {
  const auto port = bridge_port();  // configures the token first
  auto link = std::make_unique<WsClient>(port, "/game-link?token=" + config::token());
  if (!link->ok()) return nullptr;
  link->send_text(request.dump());
  for (;;) {
    auto m = link->receive(3000);
    if (m.closed) return nullptr;
    if (json::parse(m.data, nullptr, false).value("type", "") == answer_type) return link;
  }
}

// A bare periodic timer on the run time, on the same fixed grid as the coalescer.
asio::awaitable<void> bare_ticks(std::vector<Clock::time_point>* out, Clock::time_point until,
                                 std::promise<void>* done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  while (next < until) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    out->push_back(Clock::now());
    next += proxy_tcode::TICK_PERIOD;
  }
  done->set_value();
}

// The bare ticks as a client would see them: ticks less than 5 ms apart make one delivery.
std::vector<Clock::time_point> group(const std::vector<Clock::time_point>& ticks) {
  std::vector<Clock::time_point> out;
  for (std::size_t i = 0; i < ticks.size(); ++i)
    if (i == 0 || ticks[i] - ticks[i - 1] > std::chrono::milliseconds(5)) out.push_back(ticks[i]);
  return out;
}

std::vector<double> intervals(const std::vector<Clock::time_point>& ticks) {
  std::vector<double> out;
  for (std::size_t i = 1; i < ticks.size(); ++i) out.push_back(ms(ticks[i] - ticks[i - 1]));
  return out;
}

void BM_TCodeTickFidelity(benchmark::State& state) {
  constexpr int GAMES = 10;
  constexpr auto RUN = std::chrono::seconds(10);
  for (auto _ : state) {
    auto link = game_link_with({{"type", "tcode-enable"}, {"port", 0}}, "tcode-status");
    if (!link) return state.SkipWithError("no game link");
    const auto port = proxy_tcode::listening_port();

    const auto ticks_before = proxy_tcode::tick_count();
    const auto start = Clock::now();
    std::vector<Clock::time_point> bare;
    std::promise<void> bare_done;
    runtime::spawn(bare_ticks(&bare, start + RUN, &bare_done), "bare ticks");
    std::vector<std::thread> games;
    for (int g = 0; g < GAMES; ++g) {
      games.emplace_back([port, g, start, RUN] {
        TcpClient game(port);
        auto next = start;
        for (int i = 0; next < start + RUN; ++i) {
          char line[32];
          std::snprintf(line, sizeof line, "L0%03d R0%03dI20\n", (i + g * 7) % 1000, (i * 3 + g) % 1000);
          game.send(line);
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
      });
    }

    // The web app sees deliveries: the messages of one tick arrive back to back,
    // and a gap of 5 ms starts the next delivery. A tick that came late is
    // followed at once by the ticks it missed, so one delivery may hold more
    // than one tick; the server's tick count tells how many ticks there were.
    std::vector<Clock::time_point> deliveries;
    std::map<std::string, int> per_axis;
    int worst_delivery = 0;
    std::thread web_app([&] {
      std::map<std::string, int> in_delivery;
      Clock::time_point last{};
      for (;;) {
        auto m = link->receive(500);
        if (m.closed) break;
        auto now = Clock::now();
        auto msg = json::parse(m.data, nullptr, false);
        if (msg.value("type", "") != "tcode-cmd" || msg.value("axis", "") == "STOP") continue;
        if (deliveries.empty() || now - last > std::chrono::milliseconds(5)) {
          deliveries.push_back(now);
          in_delivery.clear();
        }
        last = now;
        const auto axis = msg.at("axis").get<std::string>();
        ++per_axis[axis];
        worst_delivery = std::max(worst_delivery, ++in_delivery[axis]);
      }
    });
    for (auto& t : games) t.join();
    // One more tick may still send what the games wrote last.
    const auto ticks = static_cast<double>(proxy_tcode::tick_count() - ticks_before + 1);
    web_app.join();
    bare_done.get_future().wait();

    int most = 0;
    for (const auto& [axis, n] : per_axis) most = std::max(most, n);
    auto got = intervals(deliveries), base = intervals(group(bare));
    state.counters["ticks"] = ticks;
    state.counters["deliveries"] = static_cast<double>(deliveries.size());
    state.counters["p50_ms"] = percentile(got, 0.50);
    state.counters["p99_ms"] = percentile(got, 0.99);
    state.counters["max_ms"] = got.empty() ? 0 : *std::max_element(got.begin(), got.end());
    state.counters["bare_p50_ms"] = percentile(base, 0.50);
    state.counters["bare_p99_ms"] = percentile(base, 0.99);
    state.counters["bare_max_ms"] = base.empty() ? 0 : *std::max_element(base.begin(), base.end());
    state.counters["p99_ratio_to_bare"] = percentile(got, 0.99) / std::max(percentile(base, 0.99), 1e-9);
    state.counters["msgs_per_axis_per_tick"] = ticks > 0 ? most / ticks : 0;
    state.counters["max_per_axis_per_delivery"] = worst_delivery;
    proxy_tcode::disable();
  }
}
BENCHMARK(BM_TCodeTickFidelity)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A loopback echo on the run time: the raw hop there and back.
unsigned short echo_port() {
  static unsigned short port = [] {
    static asio::ip::tcp::acceptor acceptor(runtime::io(), {asio::ip::make_address("127.0.0.1"), 0});
    auto serve = [](asio::ip::tcp::acceptor& a) -> asio::awaitable<void> {
      auto socket = co_await a.async_accept(asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      char buf[512];
      for (;;) {
        auto n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(buf, n), asio::use_awaitable);
      }
    };
    runtime::spawn(serve(acceptor), "echo");
    return acceptor.local_endpoint().port();
  }();
  return port;
}

void BM_HandyVelocityToGameLink(benchmark::State& state) {
  constexpr int SAMPLES = 5000;
  for (auto _ : state) {
    auto link = game_link_with({{"type", "handy-emu-enable"}, {"port", 0}}, "handy-emu-status");
    if (!link) return state.SkipWithError("no game link");
    TcpClient game(proxy_handy_emu::listening_port());
    TcpClient ping(echo_port());
    const std::string body = R"({"velocity":55})";
    const std::string put = "PUT /api/v2/hamp/velocity HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string probe(put.size(), 'p');

    std::vector<double> handy, raw;
    for (int i = 0; i < SAMPLES; ++i) {
      auto t0 = Clock::now();
      game.send(put);
      auto m = link->receive(3000);
      auto t1 = Clock::now();
      if (m.closed) return state.SkipWithError("game link closed");
      game.read_until(R"({"result":0})");
      handy.push_back(ms(t1 - t0) * 1000);

      t0 = Clock::now();
      ping.send(probe);
      std::string back;
      while (back.size() < probe.size()) back += ping.read_until(probe);
      raw.push_back(ms(Clock::now() - t0) * 1000);
    }
    state.counters["handy_p50_us"] = percentile(handy, 0.50);
    state.counters["handy_p99_us"] = percentile(handy, 0.99);
    state.counters["raw_p50_us"] = percentile(raw, 0.50);
    state.counters["raw_p99_us"] = percentile(raw, 0.99);
    state.counters["p99_ratio_to_raw"] = percentile(handy, 0.99) / std::max(percentile(raw, 0.99), 1e-9);
    proxy_handy_emu::disable();
  }
}
BENCHMARK(BM_HandyVelocityToGameLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
