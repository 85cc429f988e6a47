// Serial writes while other devices misbehave: writes to a healthy device on
// one pseudo terminal while a second device has stopped reading (its writes
// queue up and wait their full time-out) and a third drains 4 KB every
// 100 ms under big commands. The healthy writes' p99 and a fresh scan's
// answer time (every port connected, so it opens none) are printed beside the
// same figures with the other two devices idle, in rounds of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "in_process_bridge.hpp"
#include "proxy_tcode_output/identify.hpp"
#include "support/fake_serial.hpp"
#include "support/http_client.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::literals;
using testing_support::FakeSerialDevice;
using testing_support::http_call;

namespace {

using bench_support::ms;
using bench_support::percentile;

unsigned short bridge_port() { return bench_support::bridge_port(0); }

int post(const std::string& path, const std::string& body) {
  const auto port = bridge_port();  // configures the token first
  return http_call(port, "POST", path,
                   {{"authorization", "Bearer " + config::token()}, {"content-type", "application/json"}}, body)
      .status;
}

int write(const std::string& id, const std::string& command) {
  return post("/tcode/write", nlohmann::json{{"deviceId", id}, {"command", command}}.dump());
}

struct Figures {
  std::vector<double> writes_ms;
  std::vector<double> scans_ms;
};

// Healthy writes, with a fresh scan after every 50 of them.
void measure(const FakeSerialDevice& healthy, Figures& f) {
  for (int i = 0; i < 400; ++i) {
    auto start = Clock::now();
    if (write(healthy.path(), "L0" + std::to_string(100 + i % 800) + "I50") != 200) std::abort();
    f.writes_ms.push_back(ms(Clock::now() - start));
    if (i % 50 == 49) {
      start = Clock::now();
      auto res = http_call(bridge_port(), "GET", "/tcode/ports?fresh=1", {{"authorization", "Bearer " + config::token()}});
      if (res.status != 200) std::abort();
      f.scans_ms.push_back(ms(Clock::now() - start));
    }
  }
}

// The other two devices misbehave while it lives: one stops reading and has
// four 30 KB writes waiting for it, the other takes 4 KB every 100 ms under
// 200 KB commands.
class Misbehaving {
 public:
  Misbehaving(FakeSerialDevice& stalled, FakeSerialDevice& slow) : stalled_(stalled), slow_(slow) {
    stalled.set_stalled(true);
    slow.set_pace(4096, 100ms);
    for (int i = 0; i < 4; ++i)
      load_.emplace_back([this] {
        while (!stop_)
          if (write(stalled_.path(), std::string(30 * 1024, 'L')) == 502 && !stop_) std::this_thread::sleep_for(50ms);
      });
    for (int i = 0; i < 2; ++i)
      load_.emplace_back([this] {
        while (!stop_) (void)write(slow_.path(), std::string(200 * 1024, 'R'));
      });
    std::this_thread::sleep_for(300ms);  // the stalled port's buffer is full, the slow one busy
  }
  ~Misbehaving() {
    stop_ = true;
    stalled_.set_stalled(false);
    slow_.set_pace(0);
    for (auto& t : load_) t.join();
  }

 private:
  FakeSerialDevice& stalled_;
  FakeSerialDevice& slow_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> load_;
};

void BM_HealthyWritesBesideStalledAndSlowPorts(benchmark::State& state) {
  for (auto _ : state) {
    // A stalled write holds its port for 2 s, so three failures in a row (the
    // drop) take longer than a loaded round: the stall lasts throughout.
    proxy_tcode_output::set_identify_timings({.write_timeout = 2s});
    FakeSerialDevice healthy({.reply = "TCode v0.3\n"}), stalled({.reply = "TCode v0.3\n"}),
        slow({.reply = "TCode v0.3\n"});
    testing_support::FakePortListing listing({healthy.usb_port(), stalled.usb_port(), slow.usb_port()});
    for (auto* d : {&healthy, &stalled, &slow})
      if (post("/tcode/connect", nlohmann::json{{"port", d->path()}}.dump()) != 200) std::abort();

    // Rounds with the other devices idle and misbehaving take turns, so that
    // a busy moment of the machine falls on both alike.
    constexpr int ROUNDS = 10;
    Figures idle, loaded;
    std::vector<double> idle_p99, loaded_p99;
    for (int round = 0; round < ROUNDS; ++round) {
      Figures one;
      measure(healthy, one);
      idle_p99.push_back(percentile(one.writes_ms, 0.99));
      idle.writes_ms.insert(idle.writes_ms.end(), one.writes_ms.begin(), one.writes_ms.end());
      idle.scans_ms.insert(idle.scans_ms.end(), one.scans_ms.begin(), one.scans_ms.end());
      one = {};
      {
        const Misbehaving others(stalled, slow);
        measure(healthy, one);
      }
      loaded_p99.push_back(percentile(one.writes_ms, 0.99));
      loaded.writes_ms.insert(loaded.writes_ms.end(), one.writes_ms.begin(), one.writes_ms.end());
      loaded.scans_ms.insert(loaded.scans_ms.end(), one.scans_ms.begin(), one.scans_ms.end());
    }
    for (auto* d : {&healthy, &stalled, &slow})
      (void)post("/tcode/disconnect", nlohmann::json{{"deviceId", d->path()}}.dump());
    proxy_tcode_output::set_identify_timings({});

    const double idle_median_p99 = percentile(idle_p99, 0.5), loaded_median_p99 = percentile(loaded_p99, 0.5);
    state.counters["idle_write_p50_ms"] = percentile(idle.writes_ms, 0.50);
    state.counters["idle_write_p99_ms"] = percentile(idle.writes_ms, 0.99);
    state.counters["loaded_write_p50_ms"] = percentile(loaded.writes_ms, 0.50);
    state.counters["loaded_write_p99_ms"] = percentile(loaded.writes_ms, 0.99);
    state.counters["write_p99_ratio_to_idle"] =
        percentile(loaded.writes_ms, 0.99) / std::max(percentile(idle.writes_ms, 0.99), 1e-9);
    state.counters["rounds_median_p99_ratio_to_idle"] = loaded_median_p99 / std::max(idle_median_p99, 1e-9);
    state.counters["idle_scan_p50_ms"] = percentile(idle.scans_ms, 0.5);
    state.counters["idle_scan_max_ms"] = *std::max_element(idle.scans_ms.begin(), idle.scans_ms.end());
    state.counters["loaded_scan_p50_ms"] = percentile(loaded.scans_ms, 0.5);
    state.counters["loaded_scan_max_ms"] = *std::max_element(loaded.scans_ms.begin(), loaded.scans_ms.end());
    state.counters["scan_p50_ratio_to_idle"] =
        percentile(loaded.scans_ms, 0.5) / std::max(percentile(idle.scans_ms, 0.5), 1e-9);
  }
}
BENCHMARK(BM_HealthyWritesBesideStalledAndSlowPorts)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
