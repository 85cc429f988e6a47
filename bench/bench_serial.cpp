// Serial writes while other devices misbehave: writes to a healthy device on
// one pseudo terminal while a second device has stopped reading (its writes
// queue up and wait their full time-out) and a third drains 4 KB every
// 100 ms under a big command. The healthy writes' p99 and a fresh scan's
// answer time are printed beside the same figures with the other two devices
// idle, measured in the same run.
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
  return http_call(bridge_port(), "POST", path,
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

// Healthy writes, with a fresh scan after every 100 of them.
Figures measure(const FakeSerialDevice& healthy) {
  Figures f;
  for (int i = 0; i < 600; ++i) {
    auto start = Clock::now();
    if (write(healthy.path(), "L0" + std::to_string(100 + i % 800) + "I50") != 200) std::abort();
    f.writes_ms.push_back(ms(Clock::now() - start));
    if (i % 100 == 99) {
      start = Clock::now();
      auto res = http_call(bridge_port(), "GET", "/tcode/ports?fresh=1",
                           {{"authorization", "Bearer " + config::token()}});
      if (res.status != 200) std::abort();
      f.scans_ms.push_back(ms(Clock::now() - start));
    }
  }
  return f;
}

void BM_HealthyWritesBesideStalledAndSlowPorts(benchmark::State& state) {
  for (auto _ : state) {
    // A stalled write holds its port for 2 s, so three failures in a row (the
    // drop) take longer than the loaded phase: the stall lasts throughout.
    proxy_tcode_output::set_identify_timings({.write_timeout = 2s});
    FakeSerialDevice healthy({.reply = "TCode v0.3\n"}), stalled({.reply = "TCode v0.3\n"}),
        slow({.reply = "TCode v0.3\n"});
    testing_support::FakePortListing listing({healthy.usb_port(), stalled.usb_port(), slow.usb_port()});
    for (auto* d : {&healthy, &stalled, &slow})
      if (post("/tcode/connect", nlohmann::json{{"port", d->path()}}.dump()) != 200) std::abort();

    const Figures idle = measure(healthy);

    stalled.set_stalled(true);
    slow.set_pace(4096, 100ms);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i)
      load.emplace_back([&] {
        while (!stop)
          if (write(stalled.path(), std::string(30 * 1024, 'L')) == 502 && !stop) std::this_thread::sleep_for(50ms);
      });
    for (int i = 0; i < 2; ++i)
      load.emplace_back([&] {
        while (!stop) (void)write(slow.path(), std::string(200 * 1024, 'R'));
      });
    std::this_thread::sleep_for(300ms);  // the stalled port's buffer is full, the slow one busy
    const Figures loaded = measure(healthy);
    stop = true;
    stalled.set_stalled(false);
    slow.set_pace(0);
    for (auto& t : load) t.join();
    for (auto* d : {&healthy, &stalled, &slow})
      (void)post("/tcode/disconnect", nlohmann::json{{"deviceId", d->path()}}.dump());
    proxy_tcode_output::set_identify_timings({});

    const double idle_p99 = percentile(idle.writes_ms, 0.99), loaded_p99 = percentile(loaded.writes_ms, 0.99);
    state.counters["idle_write_p50_ms"] = percentile(idle.writes_ms, 0.50);
    state.counters["idle_write_p99_ms"] = idle_p99;
    state.counters["loaded_write_p50_ms"] = percentile(loaded.writes_ms, 0.50);
    state.counters["loaded_write_p99_ms"] = loaded_p99;
    state.counters["write_p99_ratio_to_idle"] = loaded_p99 / std::max(idle_p99, 1e-9);
    state.counters["idle_scan_max_ms"] = *std::max_element(idle.scans_ms.begin(), idle.scans_ms.end());
    state.counters["loaded_scan_max_ms"] = *std::max_element(loaded.scans_ms.begin(), loaded.scans_ms.end());
    state.counters["scan_median_ratio_to_idle"] =
        percentile(loaded.scans_ms, 0.5) / std::max(percentile(idle.scans_ms, 0.5), 1e-9);
  }
}
BENCHMARK(BM_HealthyWritesBesideStalledAndSlowPorts)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
