// A game's device command over the Buttplug WebSocket until its "buttplug-cmd"
// message reaches the web app's game link, with one game and with 100 games
// sending at once; beside it, as the baseline, a raw loopback TCP ping-pong of
// the same size measured in the same run. Prints p50 and p99 of each and the
// ratio of the p99s.
//
// Runs on its own (it has its own main):
//   build-bench/bench_buttplug [commands, default 20000] [worker threads, default 4]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "loopback.hpp"
#include "http/http.hpp"
#include "platform/runtime.hpp"
#include "proxy/routers.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

int OUT = STDOUT_FILENO;  // where the figures go; the helper's log goes nowhere

// ---- blocking sockets -------------------------------------------------------

int connect_to(unsigned short port) {
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  return fd;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

void read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd, out + done, n - done, 0);
    if (got <= 0) throw std::runtime_error("connection ended");
    done += static_cast<std::size_t>(got);
  }
}

// A minimal WebSocket client: text frames of one fragment, masked with a zero key.
class WsPeer {
 public:
  WsPeer(unsigned short port, const std::string& target) : fd_(connect_to(port)) {
    write_all(fd_, "GET " + target +
                       " HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                       "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n");
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      read_exact(fd_, &c, 1);
      head += c;
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + head);
  }
  ~WsPeer() { ::close(fd_); }
  int fd() const { return fd_; }
  // Whether a whole message is already buffered.
  bool buffered() const {
    std::size_t avail = buffered_.size() - start_;
    if (avail < 2) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(buffered_.data() + start_);
    std::size_t head = 2;
    std::uint64_t length = b[1] & 0x7F;
    if (length == 126) {
      head = 4;
      if (avail < head) return false;
      length = (std::uint64_t{b[2]} << 8) | b[3];
    } else if (length == 127) {
      return false;  // never sent here
    }
    return avail >= head + length;
  }

  void send(const std::string& text) {
    std::string frame;
    frame += static_cast<char>(0x81);
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    frame.append(4, '\0');
    frame += text;
    write_all(fd_, frame);
  }

  // The next message; frames are read from a buffer filled a chunk at a time.
  std::string receive() {
    for (;;) {
      if (buffered_.size() - start_ >= 2) {
        const auto* b = reinterpret_cast<const unsigned char*>(buffered_.data() + start_);
        std::size_t avail = buffered_.size() - start_;
        std::size_t head = 2;
        std::uint64_t length = b[1] & 0x7F;
        if (length == 126) {
          head = 4;
          if (avail >= head) length = (std::uint64_t{b[2]} << 8) | b[3];
        } else if (length == 127) {
          head = 10;
          if (avail >= head) {
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
          }
        }
        if (avail >= head && avail - head >= length) {
          std::string payload = buffered_.substr(start_ + head, length);
          start_ += head + length;
          if (start_ == buffered_.size()) {
            buffered_.clear();
            start_ = 0;
          }
          return payload;
        }
      }
      char chunk[64 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("connection ended");
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffered_;
  std::size_t start_ = 0;
};

// ---- the raw baseline --------------------------------------------------------

// Echoes every byte back, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 256);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  unsigned short port() const { return port_; }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

// One ping-pong of `size` bytes on a connection to the echo server.
double ping_pong(int fd, const std::string& message, std::string& buffer) {
  auto start = Clock::now();
  write_all(fd, message);
  read_exact(fd, buffer.data(), message.size());
  return micros(Clock::now() - start);
}

// ---- the helper under test ----------------------------------------------------

struct Helper {
  std::filesystem::path dir;  // configuration and log of this run
  std::shared_ptr<http::Listener> bridge;
  std::unique_ptr<WsPeer> link;
  unsigned short buttplug_port = 0;
};

unsigned WORKERS = 4;

Helper start_helper() {
  Helper h;
  auto dir = std::filesystem::temp_directory_path() / ("qh-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  h.dir = dir;
  ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  config::init(dir);
  runtime::start(WORKERS);
  auto bound = http::bind("127.0.0.1", 0);
  h.bridge = bound.listener;
  runtime::spawn(http::serve(bound.listener, proxy::bridge_router()), "bench bridge");
  h.link = std::make_unique<WsPeer>(bound.listener->port(), "/game-link?token=" + config::token());
  // Port 0 is answered as 0, so ask the system for a free port first.
  const unsigned short port = free_loopback_port();
  h.link->send(json({{"type", "enable"}, {"port", port}}).dump());
  auto status = json::parse(h.link->receive());
  if (status["listening"] != true) throw std::runtime_error("enable failed: " + status.dump());
  h.buttplug_port = port;
  return h;
}

std::string command(int game, int seq) {
  return json::array({json::object({{"VibrateCmd", {{"DeviceIndex", game},
                                                    {"Id", seq},
                                                    {"Speeds", json::array({{{"Index", 0}, {"Speed", 0.5}}})}}}})})
      .dump();
}

void print_row(const char* what, const Figures& path, const Figures& raw) {
  ::dprintf(OUT, "%-28s p50 %8.1f us  p99 %8.1f us | raw ping-pong p50 %7.1f us  p99 %7.1f us | p99 ratio %.2f\n",
            what, path.p50, path.p99, raw.p50, raw.p99, path.p99 / raw.p99);
}

void single_game(Helper& h, EchoServer& echo, int commands) {
  WsPeer game(h.buttplug_port, "/");
  int raw = connect_to(echo.port());
  const std::string sample = command(0, 0);
  std::string buffer(sample.size(), '\0');
  std::vector<double> path_us, raw_us;
  for (int i = 0; i < commands + 200; ++i) {
    // Interleaved, so that both see the same moment of the machine.
    double r = ping_pong(raw, sample, buffer);
    auto start = Clock::now();
    game.send(command(0, i));
    h.link->receive();
    double p = micros(Clock::now() - start);
    game.receive();  // the game's Ok
    if (i >= 200) {  // warm-up left out
      raw_us.push_back(r);
      path_us.push_back(p);
    }
  }
  ::close(raw);
  print_row("1 game", percentiles(path_us), percentiles(raw_us));
}

// Many connections driven by one thread: each sends, and sends again once its
// round trip is complete, so that every connection has one message in flight.
void many_games(Helper& h, EchoServer& echo, int games, int commands) {
  const int ep = ::epoll_create1(0);
  auto watch = [ep](int fd, int tag) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<std::uint32_t>(tag);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  };
  auto unwatch = [ep](int fd) { ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr); };
  epoll_event events[256];

  // Baseline: as many raw ping-pong connections at once.
  std::vector<double> raw_us;
  {
    const std::string sample = command(0, 0);
    std::vector<int> fds(games);
    std::vector<Clock::time_point> started(games);
    std::vector<int> done(games, 0);
    std::string buffer(sample.size(), '\0');
    for (int g = 0; g < games; ++g) {
      fds[g] = connect_to(echo.port());
      watch(fds[g], g);
    }
    for (int g = 0; g < games; ++g) {
      started[g] = Clock::now();
      write_all(fds[g], sample);
    }
    for (int left = games; left > 0;) {
      const int n = ::epoll_wait(ep, events, 256, -1);
      for (int k = 0; k < n; ++k) {
        const int g = static_cast<int>(events[k].data.u32);
        read_exact(fds[g], buffer.data(), sample.size());
        raw_us.push_back(micros(Clock::now() - started[g]));
        if (++done[g] == commands) {
          --left;
          continue;
        }
        started[g] = Clock::now();
        write_all(fds[g], sample);
      }
    }
    for (int fd : fds) {
      unwatch(fd);
      ::close(fd);
    }
  }

  // The helper: a game sends its next command once its Ok has come and its
  // previous command has reached the web app.
  std::vector<double> path_us;
  {
    constexpr int LINK = 1 << 20;
    std::vector<std::unique_ptr<WsPeer>> peers;
    std::vector<Clock::time_point> sent(games);
    std::vector<int> next(games, 0), oks(games, 0), delivered(games, 0);
    for (int g = 0; g < games; ++g) {
      peers.push_back(std::make_unique<WsPeer>(h.buttplug_port, "/"));
      watch(peers[g]->fd(), g);
    }
    watch(h.link->fd(), LINK);
    auto send_next = [&](int g) {
      if (next[g] == commands || oks[g] < next[g] || delivered[g] < next[g]) return;
      std::string frame = command(g, next[g]++);
      sent[g] = Clock::now();
      peers[g]->send(frame);
    };
    for (int g = 0; g < games; ++g) send_next(g);
    for (long left = static_cast<long>(games) * commands; left > 0;) {
      const int n = ::epoll_wait(ep, events, 256, -1);
      for (int k = 0; k < n; ++k) {
        const int tag = static_cast<int>(events[k].data.u32);
        if (tag != LINK) {
          do {
            peers[tag]->receive();
            ++oks[tag];
          } while (peers[tag]->buffered());
          send_next(tag);
          continue;
        }
        do {
          std::string text = h.link->receive();
          const auto when = Clock::now();
          // {"cmd":"VibrateCmd","data":{"DeviceIndex":G,"Id":I,...
          if (text.rfind(R"({"cmd":"VibrateCmd")", 0) != 0) continue;
          const int g = std::atoi(text.c_str() + text.find("\"DeviceIndex\":") + 14);
          path_us.push_back(micros(when - sent[g]));
          ++delivered[g];
          --left;
          send_next(g);
        } while (h.link->buffered());
      }
    }
    for (auto& p : peers) unwatch(p->fd());
    unwatch(h.link->fd());
  }
  ::close(ep);
  const std::string what = std::to_string(games) + " games at once";
  print_row(what.c_str(), percentiles(path_us), percentiles(raw_us));
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  if (argc > 2) WORKERS = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));
  // The helper logs every connection; its lines go nowhere, the figures to the terminal.
  OUT = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  try {
    Helper helper = start_helper();
    EchoServer echo;
    single_game(helper, echo, commands);
    many_games(helper, echo, 100, std::max(20, commands / 100));
    std::error_code ec;
    std::filesystem::remove_all(helper.dir, ec);
  } catch (const std::exception& e) {
    ::dprintf(OUT, "bench_buttplug: %s\n", e.what());
    return 1;
  }
  return 0;
}
