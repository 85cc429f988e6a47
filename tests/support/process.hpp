#pragma once
// Runs the real helper binary for end-to-end tests, with its own environment.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class HelperProcess {
 public:
  // env: the environment of the child; cwd: its working folder; args: its
  // arguments after the program's own name. Nothing else is inherited but the
  // sanitizer settings and, with desktop_session, the display and the D-Bus
  // session (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS).
  HelperProcess(const std::string& binary, std::map<std::string, std::string> env, const std::string& cwd,
                bool desktop_session = true, std::vector<std::string> args = {});
  ~HelperProcess();

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until the accumulated standard output (or error) satisfies pred.
  bool wait_stdout(const std::function<bool(const std::string&)>& pred, int timeout_ms = 10000) const;
  bool wait_stderr(const std::function<bool(const std::string&)>& pred, int timeout_ms = 10000) const;
  bool running() const;
  pid_t pid() const { return pid_; }
  // The exit status once the process has ended (waits up to timeout_ms).
  std::optional<int> wait_exit(int timeout_ms);
  void kill();

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  mutable std::optional<int> status_;
};

// A fresh temporary folder.
std::string make_temp_dir();
std::string read_file(const std::string& path);

}  // namespace testing_support
