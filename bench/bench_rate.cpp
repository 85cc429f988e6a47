// Request rate of the Lovense emulator of the real program (port 6010, its log
// on: standard output to a file and the log file), beside the same load on a
// minimal raw-socket responder in this run and on nginx with its access log
// when nginx is installed. Each server runs on one CPU and the load generator
// on another when the machine has them: 16 keep-alive connections, each
// sending "GET /Vibrate?v=10" again as soon as its answer is in. The three
// servers run side by side and take the load in turns, one second each for
// five rounds, so that a change in the machine's other load meets them alike.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "real_helper.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench_support::CpuPair;

constexpr int CONNECTIONS = 16;
constexpr auto WARM_UP = std::chrono::milliseconds(200);
constexpr auto MEASURE = std::chrono::seconds(1);
constexpr int ROUNDS = 5;
constexpr std::string_view REQUEST = "GET /Vibrate?v=10 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench-rate\r\n\r\n";
constexpr std::string_view REPLY_BODY = "{\"code\":200,\"type\":\"OK\"}";

// The length of the first whole answer in buf, or 0 while it is incomplete.
std::size_t answer_length(const std::string& buf) {
  const auto head_end = buf.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t length = 0;
  std::string head = buf.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto at = head.find("content-length:"); at != std::string::npos)
    length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  const std::size_t total = head_end + 4 + length;
  return buf.size() >= total ? total : 0;
}

// Answers and the server's CPU time over the measured windows.
struct Rate {
  long answers = 0;
  double cpu_seconds = 0;
  double seconds = 0;
  bool failed = false;
  bool ok() const { return !failed && answers > 0; }
  double per_second() const { return static_cast<double>(answers) / seconds; }
  double cpu_us_per_request() const { return cpu_seconds * 1e6 / static_cast<double>(answers); }
};

// Drives the connections from the calling thread for one window; adds the
// answers in it, and the server's CPU time over it, to `rate`.
void drive(unsigned short port, pid_t server, Rate& rate) {
  int ep = ::epoll_create1(0);
  std::vector<int> fds;
  std::vector<std::string> bufs(CONNECTIONS);
  for (int i = 0; i < CONNECTIONS; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) break;
    fds.push_back(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
  }
  if (fds.size() != CONNECTIONS) {
    for (int fd : fds) ::close(fd);
    ::close(ep);
    rate.failed = true;
    return;
  }
  const auto start = Clock::now();
  const auto measure_from = start + WARM_UP;
  const auto measure_to = measure_from + MEASURE;
  bool measuring = false;
  long answers = 0;
  double cpu_start = 0;
  bool failed = false;
  char chunk[16384];
  epoll_event events[CONNECTIONS];
  while (!failed) {
    const auto now = Clock::now();
    if (!measuring && now >= measure_from) {
      measuring = true;
      cpu_start = bench_support::cpu_seconds(server);
    }
    if (now >= measure_to) break;
    int n = ::epoll_wait(ep, events, CONNECTIONS, 100);
    for (int e = 0; e < n; ++e) {
      const auto i = events[e].data.u32;
      ssize_t got = ::recv(fds[i], chunk, sizeof chunk, 0);
      if (got <= 0) {
        failed = true;
        break;
      }
      bufs[i].append(chunk, static_cast<std::size_t>(got));
      while (std::size_t len = answer_length(bufs[i])) {
        bufs[i].erase(0, len);
        if (measuring) ++answers;
        ::send(fds[i], REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
      }
    }
  }
  const double cpu = bench_support::cpu_seconds(server) - cpu_start;
  for (int fd : fds) ::close(fd);
  ::close(ep);
  rate.failed = rate.failed || failed;
  rate.answers += answers;
  rate.cpu_seconds += cpu;
  rate.seconds += std::chrono::duration<double>(MEASURE).count();
}

// Waits until a plain request on the port is answered (up to 10 s).
bool answers_on(unsigned short port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
      std::string buf;
      char chunk[4096];
      ssize_t got;
      while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        buf.append(chunk, static_cast<std::size_t>(got));
        if (answer_length(buf)) break;
      }
      ::close(fd);
      if (answer_length(buf)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ---- the raw responder ----------------------------------------------------

// One process, one thread, epoll: every request head that arrives is answered
// with the same bytes, and one line per answer is written to a log file with
// its own write(2), as a server with an unbuffered access log does. It uses
// no allocator after fork().
[[noreturn]] void raw_responder(int listener, int log) {
  static const char reply[] =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 24\r\n\r\n"
      "{\"code\":200,\"type\":\"OK\"}";
  static const char line[] = "127.0.0.1 - - \"GET /Vibrate?v=10 HTTP/1.1\" 200 24 \"-\" \"bench-rate\"\n";
  static char bufs[64][4096];
  static std::size_t used[64];
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(ep, events, 64, -1);
    for (int e = 0; e < n; ++e) {
      int fd = events[e].data.fd;
      if (fd == listener) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || c >= 64) {
          if (c >= 0) ::close(c);
          continue;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        used[c] = 0;
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      ssize_t got = ::recv(fd, bufs[fd] + used[fd], sizeof bufs[fd] - used[fd], 0);
      if (got <= 0) {
        ::close(fd);
        continue;
      }
      used[fd] += static_cast<std::size_t>(got);
      std::size_t from = 0;
      for (;;) {
        void* end = ::memmem(bufs[fd] + from, used[fd] - from, "\r\n\r\n", 4);
        if (!end) break;
        from = static_cast<std::size_t>(static_cast<char*>(end) - bufs[fd]) + 4;
        ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        [[maybe_unused]] ssize_t w = ::write(log, line, sizeof line - 1);
      }
      std::memmove(bufs[fd], bufs[fd] + from, used[fd] - from);
      used[fd] -= from;
      if (used[fd] == sizeof bufs[fd]) used[fd] = 0;
    }
  }
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// A child process on the server CPU; killed with the object.
struct Child {
  pid_t pid = -1;
  unsigned short port = 0;
  std::string dir = testing_support::make_temp_dir();
  bool ready = false;
  ~Child() {
    stop_child(pid);
    std::filesystem::remove_all(dir);
  }
};

void start_raw(Child& child, const CpuPair& cpus) {
  int listener = listen_loopback(child.port);
  if (listener < 0) return;
  int log = ::open((child.dir + "/access.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const auto all = bench_support::allowed_cpus();
  if (cpus.server >= 0) bench_support::pin_self(cpus.server, all);
  child.pid = ::fork();
  if (child.pid == 0) raw_responder(listener, log);
  if (cpus.server >= 0) bench_support::pin_self(-1, all);
  ::close(listener);
  ::close(log);
  child.ready = answers_on(child.port);
}

// ---- nginx ----------------------------------------------------------------

std::string nginx_binary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

// nginx as one process (no master), its default access log written per request.
void start_nginx(Child& child, const CpuPair& cpus) {
  const std::string binary = nginx_binary();
  if (binary.empty()) return;
  child.port = free_loopback_port();
  const std::string& dir = child.dir;
  const unsigned short port = child.port;
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log " << dir << "/access.log;\n  keepalive_requests 1000000000;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / { default_type application/json; return 200 '" << REPLY_BODY << "'; }\n  }\n}\n";
  }
  const auto all = bench_support::allowed_cpus();
  if (cpus.server >= 0) bench_support::pin_self(cpus.server, all);
  child.pid = ::fork();
  if (child.pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(binary.c_str(), binary.c_str(), "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
            (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (cpus.server >= 0) bench_support::pin_self(-1, all);
  child.ready = answers_on(port);
}

// ---- the program ----------------------------------------------------------

constexpr unsigned short LOVENSE_PORT = 6010;

void BM_LovenseRequestRate(benchmark::State& state) {
  const CpuPair cpus = bench_support::cpu_pair();
  const auto all = bench_support::allowed_cpus();
  Rate raw, nginx, helper;
  std::size_t threads = 0;
  for (auto _ : state) {
    Child raw_server, nginx_server;
    start_raw(raw_server, cpus);
    start_nginx(nginx_server, cpus);
    bench_support::RealHelper program(cpus.server);
    if (!program.ready() || !answers_on(LOVENSE_PORT)) {
      std::fprintf(stderr, "the program did not serve port %u: %s\n", LOVENSE_PORT, program.stderr_text().c_str());
      break;
    }
    if (!raw_server.ready) break;
    threads = bench_support::thread_count(program.pid());
    if (cpus.client >= 0) bench_support::pin_self(cpus.client, all);
    for (int round = 0; round < ROUNDS; ++round) {
      drive(raw_server.port, raw_server.pid, raw);
      if (nginx_server.ready) drive(nginx_server.port, nginx_server.pid, nginx);
      drive(LOVENSE_PORT, program.pid(), helper);
    }
    if (cpus.client >= 0) bench_support::pin_self(-1, all);
  }
  if (!helper.ok() || !raw.ok()) {
    state.SkipWithError("a server did not answer the load");
    return;
  }
  state.counters["helper_req_s"] = helper.per_second();
  state.counters["helper_cpu_us"] = helper.cpu_us_per_request();
  state.counters["raw_req_s"] = raw.per_second();
  state.counters["helper/raw"] = helper.per_second() / raw.per_second();
  if (nginx.ok()) {
    state.counters["nginx_req_s"] = nginx.per_second();
    state.counters["nginx_cpu_us"] = nginx.cpu_us_per_request();
    state.counters["helper/nginx"] = helper.per_second() / nginx.per_second();
  }
  std::printf("request rate, %d keep-alive connections, %s:\n", CONNECTIONS,
              cpus.server >= 0 ? ("server on CPU " + std::to_string(cpus.server) + ", load on CPU " +
                                  std::to_string(cpus.client))
                                     .c_str()
                                 : "unpinned (fewer than 3 CPUs)");
  std::printf("  program (port 6010, log on, %zu threads): %.0f req/s, %.1f us CPU per request\n", threads,
              helper.per_second(), helper.cpu_us_per_request());
  std::printf("  raw responder (one log write per request): %.0f req/s, %.1f us CPU per request -> ratio %.2f\n",
              raw.per_second(), raw.cpu_us_per_request(), helper.per_second() / raw.per_second());
  if (nginx.ok()) {
    std::printf("  nginx (access log on): %.0f req/s, %.1f us CPU per request -> ratio %.2f (target >= 0.5)\n",
                nginx.per_second(), nginx.cpu_us_per_request(), helper.per_second() / nginx.per_second());
  } else {
    std::printf("  nginx: not installed, no ratio to it (QH_BENCH_INSTALL=1 scripts/bench installs it)\n");
  }
}
BENCHMARK(BM_LovenseRequestRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
