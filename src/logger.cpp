#include "logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/std_streams.hpp"

namespace logger {
namespace {

constexpr std::size_t RING_CAPACITY = 500;

// The log file, opened at the first line of the run; -1 when there is none.
struct LogFile {
  std::mutex mutex;
  bool tried = false;
  int fd = -1;
};

LogFile& LOG_FILE() {
  static LogFile* file = new LogFile();  // never destroyed: any thread may log during exit()
  return *file;
}

// The last lines, in a fixed circle of slots made once: pushing only replaces.
struct Ring {
  std::mutex mutex;
  std::vector<std::string> slots = std::vector<std::string>(RING_CAPACITY);
  std::size_t start = 0;
  std::size_t size = 0;

  void push(std::string line) {
    if (size < slots.size()) {
      slots[(start + size) % slots.size()] = std::move(line);
      ++size;
    } else {
      slots[start] = std::move(line);
      start = (start + 1) % slots.size();
    }
  }
};

Ring& RING() {
  static Ring* ring = new Ring();
  return *ring;
}

// A reader that went away must not end the program through SIGPIPE; and a
// standard output closed at start must not leave fd 1 free for the next
// open() (the log file, a socket), which would then receive the console lines.
void prepare_stdout() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    platform::reserve_standard_streams();
  });
}

// Writes the whole buffer with as few write(2) calls as the descriptor allows;
// errors (a closed pipe, a closed or non-blocking descriptor, a full disk) drop the rest.
void write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

int open_log_file() {
  auto path = log_file_path();
  if (!path) return -1;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  return ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::string format_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since.count() < 0) return "00:00:00.000U";
  auto total_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
  std::uint64_t secs = total_ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03uU", static_cast<unsigned>(secs / 3600 % 24),
                static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60),
                static_cast<unsigned>(total_ms % 1000));
  return buf;
}

std::optional<std::filesystem::path> log_file_path() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME")) {
    base = state;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / "Quillamore" / "helper.log";
}

void write_line(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 17);
  line += '[';
  line += format_stamp(platform::wall_now());
  line += "] ";
  line += message;
  line += '\n';

  prepare_stdout();
  write_all(STDOUT_FILENO, line.data(), line.size());

  {
    LogFile& file = LOG_FILE();
    std::lock_guard lock(file.mutex);
    if (!file.tried) {
      file.tried = true;
      file.fd = open_log_file();
    }
    if (file.fd >= 0) write_all(file.fd, line.data(), line.size());
  }

  line.pop_back();
  Ring& ring = RING();
  std::lock_guard lock(ring.mutex);
  ring.push(std::move(line));
}

std::vector<std::string> recent(std::size_t n) {
  Ring& ring = RING();
  std::lock_guard lock(ring.mutex);
  std::size_t count = n < ring.size ? n : ring.size;
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = ring.size - count; i < ring.size; ++i)
    out.push_back(ring.slots[(ring.start + i) % ring.slots.size()]);
  return out;
}

void reset_for_test() {
  {
    LogFile& file = LOG_FILE();
    std::lock_guard lock(file.mutex);
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    file.tried = false;
  }
  Ring& ring = RING();
  std::lock_guard lock(ring.mutex);
  for (auto& slot : ring.slots) slot.clear();
  ring.start = 0;
  ring.size = 0;
}

}  // namespace logger
