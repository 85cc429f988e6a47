// The Quest session measured end to end, each figure beside a baseline taken
// in the same run:
//  - relay: a fake headset on 127.0.0.N:23554 sends 1,000,000-byte frames as
//    fast as the session takes them, a web-app client reads the text
//    messages; beside it a raw one-hop loopback TCP relay (one thread reading
//    one connection and writing the other) carrying the same bytes. Prints
//    MB/s of both and their ratio, medians of interleaved rounds.
//  - flood: many game clients send GET /Vibrate to the Lovense server as fast
//    as their answers come, while a probe client sends one command of its own
//    every 10 ms; the web app times each probe's message on the open session.
//    Prints p50/p99 of the probe's delivery beside p99 of its HTTP answer
//    (the request path itself), the backlog's drain once the flood stops, and
//    the RSS growth beside the same flood with no session open (every message
//    then goes to the capped poll queue).
//
// Runs on its own in a private network namespace (it binds 127.0.0.N:23554):
//   unshare -n bash -c 'ip link set lo up && build-bench/bench_quest [frames] [clients] [seconds] [workers] [pin]'
// defaults: 1,200 frames, 1,000 clients, 10 s, workers 0 (the program's default
// count), pin 1. Pinned, the helper's workers (and the raw relay) get one CPU,
// the headset or probe another, the web app a third, and the game clients the
// rest, all taken from the CPUs this process may use (so that taskset's set
// holds); with fewer than 4 of them nothing is pinned.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "http/http.hpp"
#include "loopback.hpp"
#include "platform/runtime.hpp"
#include "proxy/lovense.hpp"
#include "proxy/quest.hpp"
#include "proxy/routers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int OUT = STDOUT_FILENO;  // where the figures go; the helper's log goes nowhere
bool PIN = true;
std::vector<int> CPUS;  // the CPUs this process may use, ascending

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The CPU slots: 0 the main thread, 1 the helper (and the raw relay), 2 the
// headset or the probe, 3 the web app, 4 and up the game clients.
constexpr int GAME_SLOT = 4;

// Pins the calling thread to the CPU of a slot (threads it starts inherit
// that). Game slots past the last CPU share those of the main thread and the
// probe, which mostly sleep during a flood.
void pin_to(int slot) {
  if (!PIN) return;
  int index = slot;
  if (slot >= static_cast<int>(CPUS.size())) {
    const int spare = (slot - GAME_SLOT) % 2;
    index = spare == 0 ? 0 : 2;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(CPUS[static_cast<std::size_t>(index)], &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// ---- blocking sockets -------------------------------------------------------

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
void write_all(int fd, const std::string& s) { write_all(fd, s.data(), s.size()); }

int listen_on(const std::string& address, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0)
    throw std::runtime_error("cannot listen on " + address);
  return fd;
}

unsigned short port_of(int listener) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int accept_nodelay(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) throw std::runtime_error("accept failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The reading end of a web-app WebSocket: unmasked server frames, read from a
// buffer filled in large chunks.
class WsReader {
 public:
  explicit WsReader(int fd) : fd_(fd), buffer_(4 << 20) {}

  // The next frame's payload (control frames included), or false at the end;
  // last: whether it ends its message (messages may come in fragments).
  bool next(std::string_view& payload, bool& last) {
    for (;;) {
      const std::size_t avail = end_ - start_;
      if (avail >= 2) {
        const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
        std::size_t head = 2;
        std::uint64_t length = b[1] & 0x7F;
        if (length == 126) {
          head = 4;
          length = avail >= head ? (std::uint64_t{b[2]} << 8) | b[3] : 0;
        } else if (length == 127) {
          head = 10;
          length = 0;
          for (std::size_t i = 2; i < 10 && avail >= head; ++i) length = (length << 8) | b[i];
        }
        if (avail >= head && avail - head >= length) {
          payload = std::string_view(buffer_.data() + start_ + head, length);
          last = (b[0] & 0x80) != 0;
          start_ += head + length;
          return true;
        }
        if (head + length > buffer_.size()) buffer_.resize(head + length);
      }
      if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0, end_ = 0;
};

// Opens the web app's WebSocket on the bridge; the fd after the 101.
int open_websocket(unsigned short port, const std::string& target) {
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  write_all(fd, "GET " + target +
                    " HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                    "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n");
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) throw std::runtime_error("handshake failed");
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + head);
  return fd;
}

// ---- the helper under test ----------------------------------------------------

struct Helper {
  std::filesystem::path dir;
  std::shared_ptr<http::Listener> bridge, lovense;
};

Helper start_helper(unsigned workers) {
  Helper h;
  h.dir = std::filesystem::temp_directory_path() / ("qh-bench-quest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(h.dir);
  ::setenv("XDG_STATE_HOME", h.dir.c_str(), 1);
  config::init(h.dir);
  pin_to(1);  // the workers inherit it
  runtime::start(workers);
  auto bridge = http::bind("127.0.0.1", 0);
  auto lovense = http::bind("127.0.0.1", 0);
  if (!bridge.listener || !lovense.listener) throw std::runtime_error("bind failed");
  h.bridge = bridge.listener;
  h.lovense = lovense.listener;
  runtime::spawn(http::serve(h.bridge, proxy::bridge_router()), "bench bridge");
  runtime::spawn(http::serve(h.lovense, proxy::lovense_router()), "bench lovense");
  pin_to(0);
  return h;
}

// A Quest session: the fake headset's end and the web app's end.
struct Session {
  int headset = -1;
  int web_app = -1;
  ~Session() {
    if (web_app >= 0) ::close(web_app);
    if (headset >= 0) ::close(headset);
  }
};

std::unique_ptr<Session> open_session(const Helper& h, const std::string& headset_address) {
  int listener = listen_on(headset_address, proxy::QUEST_PORT);
  auto s = std::make_unique<Session>();
  s->web_app = open_websocket(h.bridge->port(), "/?token=" + config::token() + "&ip=" + headset_address);
  s->headset = accept_nodelay(listener);
  ::close(listener);
  // Registered as the live road once the helper has connected.
  for (;;) {
    {
      auto& active = proxy::ACTIVE_WS();
      std::lock_guard lock(active.mutex);
      if (active.queue) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s;
}

// ---- relay ----------------------------------------------------------------------

constexpr std::size_t FRAME = 1'000'000;

std::string frame_bytes() {
  std::string payload = "{\"kind\":\"state\",\"data\":\"";
  while (payload.size() < FRAME - 2) payload += static_cast<char>('a' + payload.size() % 26);
  payload += "\"}";
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((FRAME >> (8 * i)) & 0xFF);
  return frame + payload;
}

// Writes `frames` frames on fd from a thread on its own CPU.
std::thread source(int fd, int frames, const std::string& frame) {
  return std::thread([fd, frames, &frame] {
    pin_to(2);
    for (int i = 0; i < frames; ++i) write_all(fd, frame);
  });
}

// MB/s of a raw relay: source -> relay thread -> sink, each on its own CPU.
double raw_relay(int frames, const std::string& frame) {
  int in_listener = listen_on("127.0.0.1", 0), out_listener = listen_on("127.0.0.1", 0);
  int src = connect_loopback(port_of(in_listener));
  int relay_in = accept_nodelay(in_listener);
  int relay_out = connect_loopback(port_of(out_listener));
  int sink = accept_nodelay(out_listener);
  const std::size_t total = frame.size() * static_cast<std::size_t>(frames);
  std::thread relay([&] {
    pin_to(1);
    std::vector<char> buffer(1 << 20);
    for (std::size_t moved = 0; moved < total;) {
      ssize_t n = ::recv(relay_in, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      write_all(relay_out, buffer.data(), static_cast<std::size_t>(n));
      moved += static_cast<std::size_t>(n);
    }
  });
  const auto start = Clock::now();
  auto writer = source(src, frames, frame);
  pin_to(3);
  std::vector<char> buffer(1 << 20);
  for (std::size_t got = 0; got < total;) {
    ssize_t n = ::recv(sink, buffer.data(), buffer.size(), 0);
    if (n <= 0) throw std::runtime_error("raw relay ended");
    got += static_cast<std::size_t>(n);
  }
  const double seconds = ms(Clock::now() - start) / 1000;
  pin_to(0);
  writer.join();
  relay.join();
  for (int fd : {in_listener, out_listener, src, relay_in, relay_out, sink}) ::close(fd);
  return static_cast<double>(total) / seconds / 1e6;
}

// MB/s of the session's headset-to-web-app direction.
double quest_relay(const Helper& h, int frames, const std::string& frame) {
  auto s = open_session(h, "127.0.0.77");
  WsReader reader(s->web_app);
  const auto start = Clock::now();
  auto writer = source(s->headset, frames, frame);
  pin_to(3);
  std::string_view payload;
  bool last = false;
  std::size_t bytes = 0;
  for (int got = 0; got < frames;) {
    if (!reader.next(payload, last)) throw std::runtime_error("quest relay ended");
    bytes += payload.size();
    if (last && bytes >= FRAME) ++got;
    if (last) bytes = 0;
  }
  const double seconds = ms(Clock::now() - start) / 1000;
  pin_to(0);
  writer.join();
  return static_cast<double>(frame.size() - 4) * frames / seconds / 1e6;
}

// ---- flood -------------------------------------------------------------------------

const std::string FLOOD_REQUEST = "GET /Vibrate?v=10 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";  // intensity 50
const std::string PROBE_REQUEST = "GET /Vibrate?v=3 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";   // intensity 15
constexpr std::string_view PROBE_MARK = "\"intensity\":15";

// Reads one whole HTTP answer (head and content-length body) from a connection's buffer.
struct AnswerReader {
  std::string buffer;
  // Consumes whole answers from the buffer; how many.
  int take() {
    int answers = 0;
    for (;;) {
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::size_t length = 0;
      auto cl = buffer.find("content-length: ");
      if (cl == std::string::npos || cl > end) cl = buffer.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
      if (buffer.size() < end + 4 + length) break;
      buffer.erase(0, end + 4 + length);
      ++answers;
    }
    return answers;
  }
};

struct FloodResult {
  long requests = 0;
  double seconds = 0;
  std::vector<double> delivery_ms, answer_ms;
  double drain_ms = 0;
  // RSS at the start, half way and the peak of the second half: memory that
  // stays flat grows in the first moments (buffers, the allocator) and no more.
  long rss_start_kib = 0, rss_half_kib = 0, rss_late_peak_kib = 0;
  long delivered = 0;
};

// Game clients on `threads` threads, each with its share of connections,
// every connection sending its next request once its answer came.
FloodResult flood(const Helper& h, int clients, int seconds, Session* session) {
  FloodResult r;
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  const int threads = std::min(4, clients);
  std::vector<std::thread> games;
  std::atomic<int> ready{0};
  for (int t = 0; t < threads; ++t) {
    games.emplace_back([&, t] {
      pin_to(GAME_SLOT + t);
      const int ep = ::epoll_create1(0);
      std::vector<int> fds;
      std::vector<AnswerReader> readers;
      for (int c = t; c < clients; c += threads) {
        int fd = connect_loopback(h.lovense->port());
        if (fd < 0) throw std::runtime_error("game connect failed");
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<std::uint32_t>(fds.size());
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        fds.push_back(fd);
      }
      readers.resize(fds.size());
      std::vector<bool> in_flight(fds.size(), true);
      ready.fetch_add(1);
      for (int fd : fds) write_all(fd, FLOOD_REQUEST);
      epoll_event events[256];
      char chunk[16384];
      long mine = 0;
      auto answered = [&](std::size_t i) {
        const int answers = readers[i].take();
        if (answers == 0) return false;
        mine += answers;
        in_flight[i] = false;
        return true;
      };
      while (!stop.load(std::memory_order_relaxed)) {
        const int n = ::epoll_wait(ep, events, 256, 100);
        for (int k = 0; k < n; ++k) {
          const auto i = events[k].data.u32;
          ssize_t got = ::recv(fds[i], chunk, sizeof chunk, 0);
          if (got <= 0) throw std::runtime_error("game connection ended");
          readers[i].buffer.append(chunk, static_cast<std::size_t>(got));
          if (answered(i) && !stop.load(std::memory_order_relaxed)) {
            write_all(fds[i], FLOOD_REQUEST);
            in_flight[i] = true;
          }
        }
      }
      // Every request still in flight is answered before the count is final.
      for (std::size_t i = 0; i < fds.size(); ++i) {
        while (in_flight[i] && !answered(i)) {
          ssize_t got = ::recv(fds[i], chunk, sizeof chunk, 0);
          if (got <= 0) break;
          readers[i].buffer.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(fds[i]);
      }
      requests.fetch_add(mine);
      ::close(ep);
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The web app: counts every message and times the probe's.
  std::mutex mutex;
  std::deque<Clock::time_point> probes_sent;
  std::atomic<long> delivered{0};
  std::thread web_app;
  // Made here, so that its buffer is part of the first RSS figure.
  auto reader = session ? std::make_unique<WsReader>(session->web_app) : nullptr;
  if (session) {
    web_app = std::thread([&] {
      pin_to(3);
      std::string_view payload;
      bool last = false;
      while (reader->next(payload, last)) {
        if (payload.find("\"lovense\":true") == std::string_view::npos) continue;
        const auto when = Clock::now();
        if (payload.find(PROBE_MARK) != std::string_view::npos) {
          std::lock_guard lock(mutex);
          if (!probes_sent.empty()) {
            r.delivery_ms.push_back(ms(when - probes_sent.front()));
            probes_sent.pop_front();
          }
        }
        delivered.fetch_add(1);
      }
    });
  }

  r.rss_start_kib = rss_kib();
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  const auto half = start + std::chrono::milliseconds(seconds * 500);
  int probe = connect_loopback(h.lovense->port());
  pin_to(2);
  long probes = 0;
  for (auto next = start; Clock::now() < until; next = std::max(next + std::chrono::milliseconds(10), Clock::now())) {
    std::this_thread::sleep_until(next);
    const auto sent = Clock::now();
    {
      std::lock_guard lock(mutex);
      probes_sent.push_back(sent);
    }
    write_all(probe, PROBE_REQUEST);
    AnswerReader answer;
    char chunk[4096];
    while (answer.buffer.empty() || answer.take() == 0) {
      ssize_t got = ::recv(probe, chunk, sizeof chunk, 0);
      if (got <= 0) throw std::runtime_error("probe connection ended");
      answer.buffer.append(chunk, static_cast<std::size_t>(got));
    }
    r.answer_ms.push_back(ms(Clock::now() - sent));
    ++probes;
    if (probes % 10 == 0) {
      if (Clock::now() < half) {
        r.rss_half_kib = rss_kib();
      } else {
        r.rss_late_peak_kib = std::max(r.rss_late_peak_kib, rss_kib());
      }
    }
  }
  stop = true;
  for (auto& g : games) g.join();
  const auto flood_end = Clock::now();
  r.seconds = ms(flood_end - start) / 1000;
  r.requests = requests.load() + probes;
  r.rss_late_peak_kib = std::max(r.rss_late_peak_kib, rss_kib());
  if (r.rss_half_kib == 0) r.rss_half_kib = r.rss_start_kib;
  ::close(probe);
  pin_to(0);
  if (session) {
    // The backlog left once the flood stopped.
    while (delivered.load() < r.requests && ms(Clock::now() - flood_end) < 120'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.drain_ms = ms(Clock::now() - flood_end);
    r.delivered = delivered.load();
    ::shutdown(session->web_app, SHUT_RDWR);
    web_app.join();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(6, std::atoi(argv[1])) : 1200;
  const int clients = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000;  // 0: no flood
  const int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  const unsigned workers = argc > 4 ? static_cast<unsigned>(std::max(0, std::atoi(argv[4]))) : 0;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
      for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) CPUS.push_back(i);
  }
  PIN = (argc > 5 ? std::atoi(argv[5]) != 0 : true) && CPUS.size() >= 4;
  OUT = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  try {
    Helper h = start_helper(workers);
    const unsigned running = workers == 0 ? runtime::DEFAULT_WORKERS : workers;
    std::string cpus;
    for (int cpu : CPUS) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    ::dprintf(OUT, "workers %u%s, CPUs %s%s\n", running, workers == 0 ? " (the program's default)" : "",
              cpus.c_str(), PIN ? " (pinned)" : " (not pinned)");
    const std::string frame = frame_bytes();
    // In interleaved rounds, each starting with the other side, so that both
    // see the same moments of the machine; the medians of the rounds.
    constexpr int ROUNDS = 6;
    std::vector<double> raw, quest, ratios;
    for (int round = 0; round < ROUNDS; ++round) {
      const int n = std::max(1, frames / ROUNDS);
      if (round % 2 == 0) raw.push_back(raw_relay(n, frame));
      quest.push_back(quest_relay(h, n, frame));
      if (round % 2 == 1) raw.push_back(raw_relay(n, frame));
      ratios.push_back(quest.back() / raw.back());
    }
    ::dprintf(OUT,
              "relay 1,000,000-byte frames, median of %d rounds: quest %8.1f MB/s | raw one-hop relay %8.1f MB/s | "
              "ratio %.2f (rounds %.2f to %.2f)\n",
              ROUNDS, percentile(quest, 0.5), percentile(raw, 0.5), percentile(ratios, 0.5),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));

    if (clients == 0) std::_Exit(0);
    // The run time's and the allocator's first growth, left out of both figures.
    flood(h, clients, 1, nullptr);
    auto session = open_session(h, "127.0.0.78");
    FloodResult with = flood(h, clients, seconds, session.get());
    session.reset();
    FloodResult without = flood(h, clients, seconds, nullptr);
    const double with_rate = with.requests / with.seconds, without_rate = without.requests / without.seconds;
    ::dprintf(OUT,
              "flood %d clients %d s: %ld requests (%.0f/s), %ld delivered (%s) | without a session %.0f/s | rate ratio %.2f\n"
              "  probe delivery p50 %8.2f ms  p99 %8.2f ms | its HTTP answer p50 %6.2f ms  p99 %6.2f ms | p99 ratio %.2f\n"
              "  backlog %s %.0f ms after the flood\n"
              "  RSS KiB start %ld, half way %ld, late peak %ld (second-half growth %ld) | without a session %ld, %ld, %ld (%ld)\n",
              clients, seconds, with.requests, with_rate, with.delivered,
              with.delivered == with.requests ? "none lost" : "SOME LOST", without_rate, with_rate / without_rate,
              percentile(with.delivery_ms, 0.5), percentile(with.delivery_ms, 0.99), percentile(with.answer_ms, 0.5),
              percentile(with.answer_ms, 0.99), percentile(with.delivery_ms, 0.99) / percentile(with.answer_ms, 0.99),
              with.delivered < with.requests ? "still not drained" : "drained", with.drain_ms, with.rss_start_kib,
              with.rss_half_kib, with.rss_late_peak_kib, with.rss_late_peak_kib - with.rss_half_kib,
              without.rss_start_kib, without.rss_half_kib, without.rss_late_peak_kib,
              without.rss_late_peak_kib - without.rss_half_kib);
    std::error_code ec;
    std::filesystem::remove_all(h.dir, ec);
  } catch (const std::exception& e) {
    ::dprintf(OUT, "bench_quest: %s\n", e.what());
    return 1;
  }
  std::_Exit(0);  // sessions and servers still run on the workers
}
