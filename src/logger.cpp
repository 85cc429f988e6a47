#include "logger.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

  // The line is copied into its slot's memory, which is only made anew when it
  // is too small or far larger than the line (so that one long line does not
  // keep its memory for good).
  void push(std::string_view line) {
    std::string* slot;
    if (size < slots.size()) {
      slot = &slots[(start + size) % slots.size()];
      ++size;
    } else {
      slot = &slots[start];
      start = (start + 1) % slots.size();
    }
    if (slot->capacity() > KEEP_CAPACITY && slot->capacity() > 2 * line.size()) *slot = std::string();
    slot->assign(line);
  }

  static constexpr std::size_t KEEP_CAPACITY = 1024;
};

Ring& RING() {
  static Ring* ring = new Ring();
  return *ring;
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

// What standard output has still to receive. write_line only queues; the
// writer thread alone writes to the descriptor, and may wait there as long as
// the reader likes. Lines that would take the queue beyond QUEUE_BYTES are not
// queued, only counted, and the count goes out before the next line that is.
constexpr std::size_t QUEUE_BYTES = 256 * 1024;
// Bytes per write(2), so that a slow reader still shows the writer's progress.
constexpr std::size_t WRITE_CHUNK = 16 * 1024;
constexpr std::chrono::seconds FLUSH_STALL_LIMIT{1};

struct StdoutQueue {
  // Lines left out of standard output just before the line at this offset of `text`.
  struct Gap {
    std::size_t at;
    std::uint64_t missed;
  };

  std::mutex mutex;
  std::condition_variable work;      // lines or a count to write
  std::condition_variable progress;  // the writer finished a chunk or went idle
  std::string text;                  // the queued lines, each with its line feed
  std::vector<Gap> gaps;
  std::uint64_t missed = 0;    // lines left out since the last queued one
  std::uint64_t chunks = 0;    // chunks written so far
  bool writing = false;        // the writer holds lines taken from the queue
  bool threaded = false;       // false: the writer thread could not be started

  bool idle() const { return text.empty() && missed == 0 && !writing; }
};

StdoutQueue& STDOUT_QUEUE() {
  static StdoutQueue* queue = new StdoutQueue();  // never destroyed: the writer outlives exit()
  return *queue;
}

constexpr std::size_t STAMP_SIZE = 13;  // "HH:MM:SS.mmmU"

// Writes the stamp of format_stamp at out; the end of what it wrote.
char* write_stamp(std::chrono::system_clock::time_point t, char* out) {
  using namespace std::chrono;
  static constexpr std::string_view BEFORE_1970 = "00:00:00.000U";
  auto since = t.time_since_epoch();
  if (since.count() < 0) return std::copy(BEFORE_1970.begin(), BEFORE_1970.end(), out);
  auto total_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
  std::uint64_t secs = total_ms / 1000;
  // Written digit by digit: every line takes a stamp, and a formatted print costs more than the rest of it.
  const auto digit = [](std::uint64_t v) { return static_cast<char>('0' + v % 10); };
  const std::uint64_t hour = secs / 3600 % 24, minute = secs / 60 % 60, second = secs % 60, milli = total_ms % 1000;
  const char stamp[STAMP_SIZE] = {digit(hour / 10),   digit(hour),       ':', digit(minute / 10), digit(minute),
                                  ':',                digit(second / 10), digit(second), '.', digit(milli / 100),
                                  digit(milli / 10),  digit(milli),       'U'};
  return std::copy(std::begin(stamp), std::end(stamp), out);
}

// A stamped line with its line feed, built on the stack unless it is long.
class StampedLine {
 public:
  StampedLine(std::string_view message, std::chrono::system_clock::time_point now) {
    const std::size_t size = message.size() + STAMP_SIZE + 4;
    char* out = local_.data();
    if (size > local_.size()) {
      long_.resize(size);
      out = long_.data();
    }
    data_ = out;
    *out++ = '[';
    out = write_stamp(now, out);
    *out++ = ']';
    *out++ = ' ';
    out = std::copy(message.begin(), message.end(), out);
    *out++ = '\n';
    size_ = static_cast<std::size_t>(out - data_);
  }
  StampedLine(const StampedLine&) = delete;
  StampedLine& operator=(const StampedLine&) = delete;

  std::string_view with_feed() const { return {data_, size_}; }
  std::string_view without_feed() const { return {data_, size_ - 1}; }

 private:
  std::array<char, 512> local_;
  std::string long_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

std::string stamped(std::string_view message) {
  return std::string(StampedLine(message, platform::wall_now()).with_feed());
}

// Gives back a buffer that a burst made larger than what the queue usually holds.
void release_if_large(std::string& buffer) {
  constexpr std::size_t KEEP = 64 * 1024;
  if (buffer.capacity() > KEEP) std::string().swap(buffer);
}

void write_stdout(StdoutQueue& queue, const std::string& text) {
  for (std::size_t at = 0; at < text.size(); at += WRITE_CHUNK) {
    write_all(STDOUT_FILENO, text.data() + at, std::min(WRITE_CHUNK, text.size() - at));
    std::lock_guard lock(queue.mutex);
    ++queue.chunks;
    queue.progress.notify_all();
  }
}

[[noreturn]] void run_writer(StdoutQueue& queue) {
  // Two buffers change places with the queue's, so that neither side allocates once both have grown.
  std::string taken;
  std::vector<StdoutQueue::Gap> gaps;
  std::string text;
  for (;;) {
    std::uint64_t missed_after = 0;
    {
      std::unique_lock lock(queue.mutex);
      queue.writing = false;
      queue.progress.notify_all();
      queue.work.wait(lock, [&] { return !queue.text.empty() || queue.missed > 0; });
      // Woken by a line, the writer first lets the thread that logged it run
      // on (on a shared CPU it would write that line alone, and be woken again
      // for the next one); then it takes every line queued by then.
      lock.unlock();
      sched_yield();
      lock.lock();
      taken.swap(queue.text);
      gaps.swap(queue.gaps);
      // Lines left out after the last queued one: said after the lines taken.
      missed_after = queue.missed;
      queue.missed = 0;
      queue.writing = true;
    }
    if (gaps.empty() && missed_after == 0) {
      write_stdout(queue, taken);
    } else {
      text.clear();
      std::size_t from = 0;
      for (const auto& gap : gaps) {
        text.append(taken, from, gap.at - from);
        text += stamped(missed_lines_text(gap.missed));
        from = gap.at;
      }
      text.append(taken, from);
      if (missed_after > 0) text += stamped(missed_lines_text(missed_after));
      write_stdout(queue, text);
      release_if_large(text);
    }
    taken.clear();
    gaps.clear();
    release_if_large(taken);
  }
}

// A reader that went away must not end the program through SIGPIPE; and a
// standard output closed at start must not leave fd 1 free for the next
// open() (the log file, a socket), which would then receive the console lines.
void prepare_stdout() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    platform::reserve_standard_streams();
    StdoutQueue& queue = STDOUT_QUEUE();
    try {
      std::thread([&queue] { run_writer(queue); }).detach();
      queue.threaded = true;
      std::atexit(flush_stdout);
    } catch (const std::system_error&) {
      // No thread: standard output is written by the callers, as they log.
    }
  });
}

void queue_for_stdout(std::string_view line) {
  StdoutQueue& queue = STDOUT_QUEUE();
  if (!queue.threaded) {
    write_all(STDOUT_FILENO, line.data(), line.size());
    return;
  }
  std::lock_guard lock(queue.mutex);
  if (!queue.text.empty() && queue.text.size() + line.size() > QUEUE_BYTES) {
    ++queue.missed;
    return;
  }
  // The writer sleeps only when it holds nothing and nothing is queued; while
  // it is busy it takes this line on its next round without being woken.
  const bool asleep = !queue.writing && queue.text.empty() && queue.missed == 0;
  if (queue.missed > 0) queue.gaps.push_back({queue.text.size(), queue.missed});
  queue.text.append(line);
  queue.missed = 0;
  if (asleep) queue.work.notify_one();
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
  char stamp[STAMP_SIZE];
  return std::string(stamp, write_stamp(t, stamp));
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

std::string missed_lines_text(std::uint64_t count) {
  if (count == 1) return "1 line was not written to standard output";
  return std::to_string(count) + " lines were not written to standard output";
}

void flush_stdout() {
  StdoutQueue& queue = STDOUT_QUEUE();
  std::unique_lock lock(queue.mutex);
  while (!queue.idle()) {
    const std::uint64_t seen = queue.chunks;
    const bool moved = queue.progress.wait_for(lock, FLUSH_STALL_LIMIT, [&] { return queue.idle() || queue.chunks != seen; });
    if (!moved) return;
  }
}

void write_line(std::string_view message) {
  const StampedLine line(message, platform::wall_now());

  prepare_stdout();
  queue_for_stdout(line.with_feed());

  {
    LogFile& file = LOG_FILE();
    std::lock_guard lock(file.mutex);
    if (!file.tried) {
      file.tried = true;
      file.fd = open_log_file();
    }
    if (file.fd >= 0) write_all(file.fd, line.with_feed().data(), line.with_feed().size());
  }

  Ring& ring = RING();
  std::lock_guard lock(ring.mutex);
  ring.push(line.without_feed());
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
  flush_stdout();
  {
    StdoutQueue& queue = STDOUT_QUEUE();
    std::lock_guard lock(queue.mutex);
    queue.missed = 0;
  }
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
