// Resident memory of the real program around a burst of clients: 1,000
// keep-alive connections to the Lovense emulator (one "GET /Vibrate" each) and
// 1,000 Quest sessions (WebSockets to the bridge, each with a headset
// connection to a listener of this benchmark), all open together, then all
// closed. RSS is read from /proc before, during and after the burst, and after
// a second burst; the figure is the ratio of "after" to "before".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "real_helper.hpp"
#include "support/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::WsClient;

constexpr int CLIENTS = 1000;
constexpr unsigned short LOVENSE_PORT = 6010;
constexpr unsigned short BRIDGE_PORT = 8765;
constexpr unsigned short HEADSET_PORT = 23554;
constexpr std::string_view REQUEST = "GET /Vibrate?v=10 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench-memory\r\n\r\n";

// Stands in for the headsets: accepts on 127.0.0.1:23554 and keeps every
// connection open until told to drop them.
class Headsets {
 public:
  Headsets() {
    unsigned short port = HEADSET_PORT;
    fd_ = listen_loopback(port, 1024);
    ok_ = fd_ >= 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Headsets() {
    stop_ = true;
    thread_.join();
    drop();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  void drop() {
    std::lock_guard lock(mutex_);
    for (int c : accepted_) ::close(c);
    accepted_.clear();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      accepted_.push_back(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread thread_;
};

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// Opens the burst and returns once every client is served; false when one was not.
bool open_burst(const std::string& token, Headsets& headsets, std::vector<int>& http, std::vector<std::unique_ptr<WsClient>>& ws) {
  char chunk[4096];
  for (int i = 0; i < CLIENTS; ++i) {
    int fd = connect_loopback(LOVENSE_PORT);
    if (fd < 0) return false;
    http.push_back(fd);
    ::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
    std::string got;
    while (got.find("\"OK\"}") == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  const std::size_t before = headsets.count();
  const std::string target = "/?token=" + token + "&ip=127.0.0.1";
  for (int i = 0; i < CLIENTS; ++i) {
    auto client = std::make_unique<WsClient>(BRIDGE_PORT, target);
    if (!client->ok()) return false;
    ws.push_back(std::move(client));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (headsets.count() < before + CLIENTS) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Closes every client and headset, then waits until the program holds no more
// descriptors than before the burst, and a moment longer.
void close_burst(pid_t pid, std::size_t idle_fds, Headsets& headsets, std::vector<int>& http,
                 std::vector<std::unique_ptr<WsClient>>& ws) {
  for (int fd : http) ::close(fd);
  http.clear();
  ws.clear();
  headsets.drop();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (bench_support::open_descriptors(pid) > idle_fds && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

void BM_MemoryAfterBurst(benchmark::State& state) {
  long before = 0, during = 0, after = 0, during2 = 0, after2 = 0, peak = 0;
  std::size_t threads = 0;
  bool ok = true;
  for (auto _ : state) {
    Headsets headsets;
    bench_support::RealHelper helper;
    if (!headsets.ok() || !helper.ready()) {
      ok = false;
      break;
    }
    const pid_t pid = helper.pid();
    const std::string token = helper.token();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t idle_fds = bench_support::open_descriptors(pid);
    threads = bench_support::thread_count(pid);
    before = bench_support::status_kb(pid, "VmRSS");
    std::vector<int> http;
    std::vector<std::unique_ptr<WsClient>> ws;
    ok = open_burst(token, headsets, http, ws);
    during = bench_support::status_kb(pid, "VmRSS");
    close_burst(pid, idle_fds, headsets, http, ws);
    after = bench_support::status_kb(pid, "VmRSS");
    if (ok) ok = open_burst(token, headsets, http, ws);
    during2 = bench_support::status_kb(pid, "VmRSS");
    close_burst(pid, idle_fds, headsets, http, ws);
    after2 = bench_support::status_kb(pid, "VmRSS");
    peak = bench_support::status_kb(pid, "VmHWM");
  }
  if (!ok || before == 0) {
    state.SkipWithError("the burst was not served");
    return;
  }
  state.counters["rss_before_MB"] = mb(before);
  state.counters["rss_during_MB"] = mb(during);
  state.counters["rss_after_MB"] = mb(after);
  state.counters["rss_after2_MB"] = mb(after2);
  state.counters["after/before"] = static_cast<double>(after) / static_cast<double>(before);
  std::printf("resident memory, %d keep-alive + %d WebSocket clients (program with %zu threads):\n", CLIENTS,
              CLIENTS, threads);
  std::printf("  before %.1f MB, during %.1f MB, after %.1f MB -> after/before %.2f (+%.1f MB)\n", mb(before),
              mb(during), mb(after), static_cast<double>(after) / static_cast<double>(before), mb(after - before));
  std::printf("  second burst: during %.1f MB, after %.1f MB (+%.1f MB over the first); peak %.1f MB\n",
              mb(during2), mb(after2), mb(after2 - after), mb(peak));
}
BENCHMARK(BM_MemoryAfterBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
