#pragma once
// The real program for the benchmarks: started with a home of its own, pinned
// to a CPU when asked, and read through /proc (CPU time, resident memory,
// descriptors).
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace bench_support {

// The CPUs this process may run on, in ascending order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

// Pins the calling thread (and the processes it starts afterwards) to one CPU,
// or to every allowed CPU again with -1.
inline void pin_self(int cpu, const std::vector<int>& all) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) {
    CPU_SET(cpu, &set);
  } else {
    for (int c : all) CPU_SET(c, &set);
  }
  ::sched_setaffinity(0, sizeof set, &set);
}

// Two CPUs for a server and its load, when the machine has three or more
// (one stays free for everything else); -1 each otherwise.
struct CpuPair {
  int server = -1;
  int client = -1;
};
inline CpuPair cpu_pair() {
  auto cpus = allowed_cpus();
  if (cpus.size() < 3) return {};
  return {cpus[cpus.size() - 1], cpus[cpus.size() - 2]};
}

// User plus system CPU time of a whole process, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of /proc/PID/status in kB (VmRSS, VmHWM), or 0.
inline long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

// The number of entries in /proc/PID/SUB ("fd": descriptors, "task": threads).
inline std::size_t proc_entries(pid_t pid, const char* sub) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + sub, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
inline std::size_t open_descriptors(pid_t pid) { return proc_entries(pid, "fd"); }
inline std::size_t thread_count(pid_t pid) { return proc_entries(pid, "task"); }

// The program with a fresh home, started on `cpu` (-1: anywhere); ready once
// both of its HTTP servers listen. Standard output goes to a file, and the
// program writes its log file as it does for a user. QH_BENCH_BINARY=PATH
// measures another build in its place.
class RealHelper {
 public:
  explicit RealHelper(int cpu = -1) {
    home_ = testing_support::make_temp_dir();
    std::map<std::string, std::string> env = {{"HOME", home_}, {"PATH", "/usr/bin:/bin"}};
    // Allocator settings pass through, so that their effect can be measured.
    for (const char* name : {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES"})
      if (const char* v = std::getenv(name)) env[name] = v;
    const auto all = allowed_cpus();
    if (cpu >= 0) pin_self(cpu, all);
    const char* other = std::getenv("QH_BENCH_BINARY");
    process_ = std::make_unique<testing_support::HelperProcess>(other ? other : QH_BINARY, env, home_);
    if (cpu >= 0) pin_self(-1, all);
    ready_ = process_->wait_stdout(
        [](const std::string& s) { return s.find("emulators are localhost-only") != std::string::npos; }, 20000);
  }
  ~RealHelper() {
    process_->kill();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  std::string stderr_text() const { return process_->stderr_text(); }
  std::string log_file() const { return home_ + "/.local/state/Quillamore/helper.log"; }
  std::string token() const {
    std::ifstream in(home_ + "/.local/share/app.quillamore.helper/helper-config.json");
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() ? j.value("token", "") : "";
  }

 private:
  std::string home_;
  std::unique_ptr<testing_support::HelperProcess> process_;
  bool ready_ = false;
};

}  // namespace bench_support
