// Idle cost of the real program: the release helper is started with a home of
// its own and left alone, nothing connected; over the idle window its CPU time
// (utime + stime of /proc/PID/stat, and the nanosecond run time of its threads'
// schedstat) and its wake-ups (voluntary + involuntary context switches of all
// its threads) are read, beside two bare processes measured over the same
// window: an asio io_context on one thread with one loopback listener waiting to
// accept (the floor, near zero), and the same with a 16 ms periodic timer (one
// bare ticker, the reference of the ratios). The web processes that the
// program's web view starts (WebKit's web and network processes, where the
// status page's script runs) are shown beside it and with it, and every
// thread's share follows, grouped by process and thread name.
//
//   bench_idle [SECONDS [SETTLE]]
//       SECONDS: the idle window (default 60); SETTLE: how long after the
//       ports are bound the window opens (default 3; the web view still loads
//       and tidies up in its first 20 s or so). The program binds its fixed
//       ports, so run it in a network namespace of its own;
//       QH_BENCH_BINARY=PATH measures another build.
// Without a display it runs itself again under xvfb-run and dbus-run-session.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

struct ThreadUsage {
  std::string name;  // comm
  double run_ns = 0;
  double switches = 0;
};

struct Usage {
  double cpu_ticks = 0;       // utime + stime, in clock ticks
  std::map<std::string, ThreadUsage> threads;  // by "pid/tid"
};

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double field_after(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

std::string comm_of(const std::string& dir) {
  std::string name = read_all(dir + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Adds the CPU time and wake-ups of one process to u; its threads are named
// "PREFIX: comm", and its first thread "PREFIX: (main thread)".
void add_usage(pid_t pid, const std::string& prefix, Usage& u) {
  const std::string base = "/proc/" + std::to_string(pid);
  // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
  const std::string stat = read_all(base + "/stat");
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() > 12) u.cpu_ticks += std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  }
  if (DIR* dir = ::opendir((base + "/task").c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = base + "/task/" + e->d_name;
      const std::string status = read_all(task + "/status");
      ThreadUsage t;
      t.name = prefix + ": " + (std::to_string(pid) == e->d_name ? std::string("(main thread)") : comm_of(task));
      t.switches = field_after(status, "voluntary_ctxt_switches:") + field_after(status, "nonvoluntary_ctxt_switches:");
      t.run_ns = std::strtod(read_all(task + "/schedstat").c_str(), nullptr);
      u.threads[std::to_string(pid) + "/" + e->d_name] = std::move(t);
    }
    ::closedir(dir);
  }
}

Usage usage_of(pid_t pid) {
  Usage u;
  add_usage(pid, "helper", u);
  return u;
}

// The processes that pid started (WebKit's web and network processes).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      const pid_t child = std::atoi(e->d_name);
      if (child <= 0) continue;
      const std::string stat = read_all("/proc/" + std::string(e->d_name) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      in >> state >> parent;
      if (parent == pid) found.push_back(child);
    }
    ::closedir(dir);
  }
  return found;
}

Usage usage_of_children(const std::vector<pid_t>& children) {
  Usage u;
  for (pid_t child : children) add_usage(child, comm_of("/proc/" + std::to_string(child)), u);
  return u;
}

// A bare child process that waits for a connection, with or without a 16 ms
// timer on a fixed grid.
pid_t start_bare(bool ticker) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  acceptor.async_accept([](boost::system::error_code, boost::asio::ip::tcp::socket) {});
  boost::asio::steady_timer timer(io);
  std::function<void(boost::system::error_code)> tick = [&](boost::system::error_code) {
    timer.expires_at(timer.expiry() + std::chrono::milliseconds(16));
    timer.async_wait(tick);
  };
  if (ticker) {
    timer.expires_at(std::chrono::steady_clock::now());
    timer.async_wait(tick);
  }
  io.run();
  ::_exit(0);
}

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// Re-runs this program under a private X server and session bus when there is no display.
void ensure_display(int argc, char** argv) {
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QH_BENCH_IDLE_XVFB")) return;
  ::setenv("QH_BENCH_IDLE_XVFB", "1", 1);
  std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("dbus-run-session"),
                          const_cast<char*>("--")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("xvfb-run", args.data());
  std::fprintf(stderr, "bench_idle: no display and no xvfb-run; running without one\n");
}

}  // namespace

int main(int argc, char** argv) {
  ensure_display(argc, argv);
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i)  // flags meant for other benchmarks are passed over
    if (argv[i][0] != '-' && std::atoi(argv[i]) > 0) numbers.push_back(std::atoi(argv[i]));
  const int seconds = numbers.size() > 0 ? numbers[0] : 60;
  const int settle = numbers.size() > 1 ? numbers[1] : 3;

  const std::string home = testing_support::make_temp_dir();
  const char* other = std::getenv("QH_BENCH_BINARY");
  testing_support::HelperProcess helper(other ? other : QH_BINARY, {{"HOME", home}, {"PATH", "/usr/bin:/bin"}}, home);
  const bool up = helper.wait_stdout([](const std::string& s) {
    return contains(s, "[helper] lovense emulator listening on") && contains(s, "[helper] LAN mode");
  });
  if (!up) {
    std::fprintf(stderr, "bench_idle: the helper did not bind its ports (another one running?)\n%s%s",
                 helper.stdout_text().c_str(), helper.stderr_text().c_str());
    return 1;
  }
  const pid_t floor_pid = start_bare(false);
  const pid_t ticker_pid = start_bare(true);
  std::this_thread::sleep_for(std::chrono::seconds(settle));  // start-up work settles

  const std::vector<pid_t> children = children_of(helper.pid());
  const Usage h0 = usage_of(helper.pid()), w0 = usage_of_children(children), f0 = usage_of(floor_pid),
              t0 = usage_of(ticker_pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage h1 = usage_of(helper.pid()), w1 = usage_of_children(children), f1 = usage_of(floor_pid),
              t1 = usage_of(ticker_pid);
  const bool still_up = helper.running();
  for (pid_t pid : {floor_pid, ticker_pid}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!still_up) {
    std::fprintf(stderr, "bench_idle: the helper ended during the idle window\n%s", helper.stderr_text().c_str());
    return 1;
  }

  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double per_minute = 60.0 / seconds;
  auto cpu_ticks = [&](const Usage& a, const Usage& b) { return (b.cpu_ticks - a.cpu_ticks) * tick_ms * per_minute; };
  // Summed over the threads alive at the end, a thread started during the
  // window counting from zero (one that ended takes its counts with it).
  auto since = [](const Usage& a, const std::string& tid, ThreadUsage after) {
    if (const auto before = a.threads.find(tid); before != a.threads.end()) {
      after.run_ns -= before->second.run_ns;
      after.switches -= before->second.switches;
    }
    return after;
  };
  auto delta = [&](const Usage& a, const Usage& b, double ThreadUsage::*field) {
    double sum = 0;
    for (const auto& [tid, after] : b.threads) sum += since(a, tid, after).*field;
    return sum;
  };
  auto run_ms = [&](const Usage& a, const Usage& b) { return delta(a, b, &ThreadUsage::run_ns) / 1e6 * per_minute; };
  auto wakeups = [&](const Usage& a, const Usage& b) { return delta(a, b, &ThreadUsage::switches) / seconds; };
  auto both = [](Usage a, const Usage& b) {
    a.cpu_ticks += b.cpu_ticks;
    a.threads.insert(b.threads.begin(), b.threads.end());
    return a;
  };
  const Usage a0 = both(h0, w0), a1 = both(h1, w1);
  struct Row {
    const char* what;
    double helper, floor, ticker;
  };
  const Row rows[] = {
      {"CPU ms per minute (utime+stime)", cpu_ticks(h0, h1), cpu_ticks(f0, f1), cpu_ticks(t0, t1)},
      {"CPU ms per minute (schedstat)", run_ms(h0, h1), run_ms(f0, f1), run_ms(t0, t1)},
      {"wake-ups per second", wakeups(h0, h1), wakeups(f0, f1), wakeups(t0, t1)},
      {"  its web processes: CPU ms/min", run_ms(w0, w1), run_ms(f0, f1), run_ms(t0, t1)},
      {"  its web processes: wake-ups/s", wakeups(w0, w1), wakeups(f0, f1), wakeups(t0, t1)},
      {"  with them: CPU ms/min", run_ms(a0, a1), run_ms(f0, f1), run_ms(t0, t1)},
      {"  with them: wake-ups/s", wakeups(a0, a1), wakeups(f0, f1), wakeups(t0, t1)},
  };
  std::printf("idle for %d s from %d s after start-up, nothing connected (utime+stime counts in steps of %.0f ms; "
              "%zu web processes)\n",
              seconds, settle, tick_ms, children.size());
  std::printf("%-34s %10s %14s %14s %16s\n", "", "helper", "bare listener", "bare 16ms tick", "helper / tick");
  for (const auto& r : rows) {
    std::printf("%-34s %10.2f %14.2f %14.2f ", r.what, r.helper, r.floor, r.ticker);
    if (r.ticker > 0) std::printf("%15.2fx\n", r.helper / r.ticker);
    else std::printf("%16s\n", "(tick below step)");
  }
  // Where the time went: the threads over the window, grouped by process and name.
  struct Group {
    int count = 0;
    double run_ms = 0, wakeups = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& [tid, after] : a1.threads) {
    const ThreadUsage d = since(a0, tid, after);
    Group& g = groups[after.name];
    ++g.count;
    g.run_ms += d.run_ns / 1e6 * per_minute;
    g.wakeups += d.switches / seconds;
  }
  std::vector<std::pair<std::string, Group>> sorted(groups.begin(), groups.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.run_ms > b.second.run_ms; });
  std::printf("\nthreads (schedstat)                 %10s %14s %8s\n", "ms/minute", "wake-ups/s", "threads");
  for (const auto& [name, g] : sorted)
    std::printf("  %-32s %10.2f %14.2f %8d\n", name.c_str(), g.run_ms, g.wakeups, g.count);
  return 0;
}
