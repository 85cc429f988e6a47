// Resident memory of the real program while peers misbehave, each figure
// beside its baseline from the same run (a fresh program per scenario):
//  - stalled game: a Buttplug game that never reads its replies (a 4 KiB
//    receive buffer) sends frames of 2,000 StartScanning for the whole time;
//    meanwhile another game's Ping round trips are timed beside a raw
//    loopback ping-pong, and the same for as long before the flood. Prints the
//    RSS growth, the p99 ratio to the raw ping-pong during and before the
//    flood, and the RSS 10 s after the flooder leaves.
//  - web app not reading: the game link's client (a 4 KiB receive buffer)
//    reads nothing while three Buttplug games send frames of 500 VibrateCmd,
//    a Handy game PUTs velocities and a TCode game writes lines; then it reads
//    again. Prints the RSS growth, the commands answered and delivered (in
//    order per game), and the RSS 10 s after the backlog drained.
//  - large frames: 100 clients each send one 32 MiB frame [[],[],...] at once.
//    Prints the peak RSS growth and the growth 10 s after they leave.
//
// Runs on its own in a private network namespace (the program binds its fixed ports):
//   unshare -n bash -c 'ip link set lo up && xvfb-run -a build-bench/bench_backpressure [seconds, default 10] [large-frame clients, default 100]'
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback.hpp"
#include "real_helper.hpp"
#include "support/http_client.hpp"
#include "support/raw_ws.hpp"
#include "support/tcp_client.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing_support::RawWs;

constexpr unsigned short BRIDGE_PORT = 8765;
constexpr int SMALL_RECEIVE_BUFFER = 4096;

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }
long rss_kb(pid_t pid) { return bench_support::status_kb(pid, "VmRSS"); }

// Samples the program's RSS every 20 ms and keeps the largest.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), rss_kb(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  ~PeakRss() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max(peak_.load(), rss_kb(pid_));
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// The RSS once it has settled, at most `wait` later: the lowest of samples every 100 ms.
long settled_rss(pid_t pid, std::chrono::seconds wait) {
  long low = rss_kb(pid);
  for (auto end = Clock::now() + wait; Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    low = std::min(low, rss_kb(pid));
  }
  return low;
}

struct Program {
  bench_support::RealHelper helper;
  std::unique_ptr<RawWs> link;
  unsigned short buttplug = 0, tcode = 0, handy = 0;

  explicit Program(int link_receive_buffer = 0) {
    if (!helper.ready()) throw std::runtime_error("the program did not start: " + helper.stderr_text());
    link = std::make_unique<RawWs>(BRIDGE_PORT, "/game-link?token=" + helper.token(), link_receive_buffer);
    if (!link->ok()) throw std::runtime_error("no game link");
  }
  json ask(const json& message, const std::string& answer_type) {
    link->send_text(message.dump());
    for (;;) {
      auto text = link->receive(5000);
      if (!text) throw std::runtime_error("no answer to " + message.dump());
      auto answer = json::parse(*text);
      if (answer["type"] == answer_type) return answer;
    }
  }
  void enable_all() {
    buttplug = free_loopback_port();
    if (ask({{"type", "enable"}, {"port", buttplug}}, "server-status")["listening"] != true)
      throw std::runtime_error("Buttplug server did not start");
    tcode = free_loopback_port();
    ask({{"type", "tcode-enable"}, {"port", tcode}}, "tcode-status");
    handy = free_loopback_port();
    ask({{"type", "handy-emu-enable"}, {"port", handy}}, "handy-emu-status");
  }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(0.99 * static_cast<double>(v.size() - 1))];
}

// A raw loopback echo for the baseline ping-pong.
class Echo {
 public:
  Echo() {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      ::close(c);
    });
    client_ = connect_loopback(port_);
  }
  ~Echo() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    thread_.join();
    ::close(fd_);
  }
  double round_trip(const std::string& bytes) {
    auto start = Clock::now();
    ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got(bytes.size(), '\0');
    for (std::size_t done = 0; done < got.size();) {
      ssize_t n = ::recv(client_, got.data() + done, got.size() - done, 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return micros(Clock::now() - start);
  }

 private:
  unsigned short port_ = 0;
  int fd_ = -1, client_ = -1;
  std::thread thread_;
};

// Ping round trips of a game beside raw ping-pongs, interleaved, for `length`; the p99 ratio.
double ping_ratio(RawWs& game, Echo& echo, Clock::duration length) {
  const std::string ping = R"([{"Ping":{"Id":1}}])";
  std::vector<double> path, raw;
  for (auto end = Clock::now() + length; Clock::now() < end;) {
    raw.push_back(echo.round_trip(ping));
    auto start = Clock::now();
    game.send_text(ping);
    if (!game.receive(5000)) throw std::runtime_error("ping lost");
    path.push_back(micros(Clock::now() - start));
  }
  return p99(path) / p99(raw);
}

void stalled_game(int seconds) {
  Program p;
  p.enable_all();
  RawWs other(p.buttplug, "/");
  Echo echo;
  const double quiet = ping_ratio(other, echo, std::chrono::seconds(seconds));  // as long, for a like p99
  const long before = rss_kb(p.helper.pid());

  std::string frame = "[";
  for (int i = 0; i < 2000; ++i) frame += std::string(i ? "," : "") + R"({"StartScanning":{"Id":)" + std::to_string(i) + "}}";
  frame += "]";
  std::atomic<bool> stop{false};
  auto flooder = std::make_unique<RawWs>(p.buttplug, "/", SMALL_RECEIVE_BUFFER);
  std::thread flood([&] {
    while (!stop && flooder->send_text(frame)) {
    }
  });
  PeakRss peak(p.helper.pid());
  const double flooded = ping_ratio(other, echo, std::chrono::seconds(seconds));
  const long top = peak.stop();
  stop = true;
  flooder->shutdown();
  flood.join();
  flooder.reset();
  const long after = settled_rss(p.helper.pid(), std::chrono::seconds(10));
  std::printf("stalled game, %d s: RSS %.1f -> peak %.1f MiB (growth %.1f MiB, target <= 64); other game's ping p99 "
              "ratio to raw %.2f flooded, %.2f quiet (x%.2f, target <= 1.5); 10 s after it left %.1f MiB (%+.1f)\n",
              seconds, mib(before), mib(top), mib(top - before), flooded, quiet, flooded / quiet, mib(after),
              mib(after - before));
}

void web_app_not_reading(int seconds) {
  Program p(SMALL_RECEIVE_BUFFER);
  p.enable_all();
  const long before = rss_kb(p.helper.pid());
  constexpr int GAMES = 3;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<RawWs>> games;
  std::vector<std::atomic<long>> answered(GAMES + 1);
  std::vector<long> sent(GAMES, 0);
  std::vector<std::thread> threads;
  for (int g = 0; g < GAMES; ++g) games.push_back(std::make_unique<RawWs>(p.buttplug, "/"));
  for (int g = 0; g < GAMES; ++g) {
    threads.emplace_back([&, g] {  // Ok counter
      while (auto text = games[g]->receive((seconds + 30) * 1000))  // no Ok comes while the link is held
        for (const auto& r : json::parse(*text)) answered[g] += r.contains("Ok");
    });
    threads.emplace_back([&, g] {
      while (!stop) {
        json frame = json::array();
        for (int i = 0; i < 500; ++i)
          frame.push_back({{"VibrateCmd", {{"DeviceIndex", g}, {"Id", sent[g]++}, {"Speeds", {{{"Index", 0}, {"Speed", 0.5}}}}}}});
        if (!games[g]->send_text(frame.dump())) break;
      }
    });
  }
  long velocities_sent = 0;
  threads.emplace_back([&] {
    while (!stop) {
      auto r = testing_support::http_call(p.handy, "PUT", "/api/v2/hamp/velocity", {},
                                          json({{"velocity", velocities_sent++ % 100}}).dump());
      if (r.status == 200) ++answered[GAMES];
    }
  });
  threads.emplace_back([&] {
    testing_support::TcpClient tcode(p.tcode);
    for (int i = 0; !stop; ++i) tcode.send("L0" + std::to_string(100 + i % 900) + "I20\n");
  });
  PeakRss peak(p.helper.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long held = peak.stop();
  long answered_while_held = 0;
  for (auto& a : answered) answered_while_held += a;

  // The web app reads again; the sources stop once what they sent is answered.
  stop = true;
  std::vector<long> next(GAMES, 0);
  long velocities = 0, tcode_messages = 0;
  bool in_order = true;
  const auto resumed = Clock::now();
  for (;;) {
    auto text = p.link->receive(3000);
    if (!text) break;
    auto m = json::parse(*text);
    if (m["type"] == "buttplug-cmd" && m["cmd"] == "VibrateCmd") {
      const int g = m["data"]["DeviceIndex"];
      in_order &= m["data"]["Id"] == next[g];
      ++next[g];
    } else if (m["type"] == "handy-cmd") {
      ++velocities;
    } else if (m["type"] == "tcode-cmd") {
      ++tcode_messages;
    }
  }
  const double drain_s = std::chrono::duration<double>(Clock::now() - resumed).count() - 3.0;
  // The last answers may still be on their way to the games.
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
    bool all = answered[GAMES] == velocities;
    for (int g = 0; g < GAMES; ++g) all &= answered[g] == next[g];
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& g : games) g->shutdown();
  for (auto& t : threads) t.join();
  long answered_total = 0, delivered_total = velocities;
  for (int g = 0; g < GAMES; ++g) {
    answered_total += answered[g];
    delivered_total += next[g];
  }
  answered_total += answered[GAMES];
  const long after = settled_rss(p.helper.pid(), std::chrono::seconds(10));
  std::printf("web app not reading, %d s: RSS %.1f -> peak %.1f MiB (growth %.1f MiB, target <= 64); answered while "
              "held %ld; after it read again (%.1f s): answered %ld, delivered %ld (ratio %.3f), in order: %s, "
              "TCode messages %ld; 10 s after the drain %.1f MiB (%+.1f)\n",
              seconds, mib(before), mib(held), mib(held - before), answered_while_held, drain_s, answered_total,
              delivered_total, static_cast<double>(delivered_total) / static_cast<double>(std::max(1L, answered_total)),
              in_order ? "yes" : "NO", tcode_messages, mib(after), mib(after - before));
}

void large_frames(int count) {
  Program p;
  p.enable_all();
  const long before = rss_kb(p.helper.pid());
  std::string frame = "[";
  frame.reserve(32 * 1024 * 1024 + 8);
  while (frame.size() < 32 * 1024 * 1024 - 4) frame += "[],";
  frame += "[]]";
  PeakRss peak(p.helper.pid());
  std::atomic<int> refused{0};
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < count; ++c) {
      clients.emplace_back([&] {
        RawWs client(p.buttplug, "/");
        if (!client.ok()) return;
        client.send_text(frame);
        // A refused frame is answered by a close; one that was read gets nothing.
        if (!client.receive(2000) && client.close_code() == 1013) ++refused;
      });
    }
    for (auto& t : clients) t.join();
  }
  const long top = peak.stop();
  const long after = settled_rss(p.helper.pid(), std::chrono::seconds(10));
  std::printf("%d clients x 32 MiB [[],...]: RSS %.1f -> peak %.1f MiB (growth %.1f MiB, target <= 512); %d refused "
              "with 1013; 10 s after they left %.1f MiB (%+.1f, target <= 32)\n",
              count, mib(before), mib(top), mib(top - before), refused.load(), mib(after), mib(after - before));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  try {
    large_frames(clients);
    if (argc > 3) return 0;
    stalled_game(seconds);
    web_app_not_reading(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backpressure: %s\n", e.what());
    return 1;
  }
  return 0;
}
