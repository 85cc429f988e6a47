/*
 * Starts a program as a child process with an environment built from scratch and its output going
 * to files in a fresh temporary folder. The wait functions reread a whole file until a predicate
 * holds. running() reaps the child without blocking and stores its status, which wait_exit() and
 * kill() share, so that the child is reaped once.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testing_support {

std::string make_temp_dir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string. The caller owns the
  // new folder.
  std::string tmpl = "/tmp/qh-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A file that cannot be opened reads as empty text, which matters while the child has not yet
// created its output files.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HelperProcess::HelperProcess(const std::string& binary, std::map<std::string, std::string> env,
                             const std::string& cwd, bool desktop_session, std::vector<std::string> args) {
  std::string dir = make_temp_dir();
  out_path_ = dir + "/stdout";
  err_path_ = dir + "/stderr";
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Sanitizer settings pass through so that the child reports like the tests;
  // the helper is a desktop program and also needs the display and session bus.
  std::vector<const char*> inherited = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  if (desktop_session) inherited.insert(inherited.end(), {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
  // A value given in env wins over the inherited one.
  for (const char* name : inherited)
    if (const char* v = std::getenv(name); v && !env.count(name)) env_strings.push_back(std::string(name) + "=" + v);
  // The pointers are taken only when env_strings is complete, since a later push_back could move
  // the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The argument and environment arrays are built before the fork, so the child needs only system
  // calls up to execve. Another thread could have held the allocator's lock at the fork, and the
  // child would wait for it forever.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The folder changes before execve, so a relative binary path is resolved against cwd. A
    // failure here or in execve does not reach the constructor; it shows as exit status 127.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

HelperProcess::~HelperProcess() { kill(); }

std::string HelperProcess::stdout_text() const { return read_file(out_path_); }
std::string HelperProcess::stderr_text() const { return read_file(err_path_); }

static bool wait_text(const std::function<std::string()>& read, const std::function<bool(const std::string&)>& pred,
                      int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred(read())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool HelperProcess::wait_stdout(const std::function<bool(const std::string&)>& pred, int timeout_ms) const {
  return wait_text([this] { return stdout_text(); }, pred, timeout_ms);
}

bool HelperProcess::wait_stderr(const std::function<bool(const std::string&)>& pred, int timeout_ms) const {
  return wait_text([this] { return stderr_text(); }, pred, timeout_ms);
}

bool HelperProcess::running() const {
  // A reaped child must not be waited for again: waitpid would fail, and the code below would take
  // that for a running process.
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

std::optional<int> HelperProcess::wait_exit(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status_) return std::nullopt;
  // Death by a signal is reported as the shell does it: SIGKILL, number 9, gives 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

void HelperProcess::kill() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    // This wait blocks until the killed child is reaped, so no zombie stays behind and wait_exit()
    // still has a status to report.
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = st;
  }
}

}  // namespace testing_support
