#include "logger.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "debug_text.hpp"
#include "platform/clock.hpp"
#include "platform/std_streams.hpp"

namespace logger {
namespace {

// The log file, opened at the first line of the run; -1 when there is none.
struct LogFile {
  std::mutex mutex;
  bool tried = false;
  int fd = -1;
  std::filesystem::path path;
  std::uint64_t size = 0;  // bytes in the file, as far as this process knows
  std::uint64_t limit = FILE_LIMIT;
};

LogFile& LOG_FILE() {
  static LogFile* file = new LogFile();  // never destroyed: any thread may log during exit()
  return *file;
}

// The last lines, in a fixed circle of slots made once: pushing only replaces.
// At most RING_LINES lines and RING_BYTES bytes of them.
struct Ring {
  std::mutex mutex;
  std::vector<std::string> slots = std::vector<std::string>(RING_LINES);
  std::size_t start = 0;
  std::size_t size = 0;
  std::size_t bytes = 0;

  // The line is copied into its slot's memory, which is only made anew when it
  // is too small or far larger than the line (so that one long line does not
  // keep its memory for good).
  void push(std::string_view line) {
    while (size > 0 && (size == slots.size() || bytes + line.size() > RING_BYTES)) drop_oldest();
    std::string* slot = &slots[(start + size) % slots.size()];
    ++size;
    if (slot->capacity() > KEEP_CAPACITY && slot->capacity() > 2 * line.size()) *slot = std::string();
    slot->assign(line);
    bytes += line.size();
  }

  void drop_oldest() {
    std::string& slot = slots[start];
    bytes -= slot.size();
    if (slot.capacity() > KEEP_CAPACITY) std::string().swap(slot);
    else slot.clear();
    start = (start + 1) % slots.size();
    --size;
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

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void open_log_file(LogFile& file) {
  auto path = log_file_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  file.fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (file.fd < 0) return;
  file.path = std::move(*path);
  file.size = size_of(file.fd);
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  if (bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The file is full: it becomes "helper.log.1" (replacing an older one) and a
// new file is begun under the old name, with a line that says where the
// earlier lines went. When the name cannot be moved, the file is emptied.
void rotate(LogFile& file) {
  std::filesystem::path older = file.path;
  older += ".1";
  ::rename(file.path.c_str(), older.c_str());
  ::close(file.fd);
  file.fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (file.fd < 0) return;
  if (size_of(file.fd) >= file.limit && ::ftruncate(file.fd, 0) != 0) {
    ::close(file.fd);
    file.fd = -1;
    return;
  }
  file.size = size_of(file.fd);
  const StampedLine first("[log] " + file.path.filename().string() + " reached " + size_text(file.limit) +
                              ": the lines before this one are in " + older.filename().string(),
                          platform::wall_now());
  write_all(file.fd, first.with_feed().data(), first.with_feed().size());
  file.size += first.with_feed().size();
}

void write_to_file(std::string_view line) {
  LogFile& file = LOG_FILE();
  std::lock_guard lock(file.mutex);
  if (!file.tried) {
    file.tried = true;
    open_log_file(file);
  }
  if (file.fd < 0) return;
  if (file.size > 0 && file.size + line.size() > file.limit) rotate(file);
  if (file.fd < 0) return;
  write_all(file.fd, line.data(), line.size());
  file.size += line.size();
}

// The secret that no line shows, shared so that a line needs no copy of it.
struct Secret {
  std::mutex mutex;
  std::shared_ptr<const std::string> text;
};

Secret& SECRET() {
  static Secret* secret = new Secret();
  return *secret;
}

std::shared_ptr<const std::string> current_secret() {
  Secret& secret = SECRET();
  std::lock_guard lock(secret.mutex);
  return secret.text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The length of a spelling of the secret at text[at] (each character as
// itself in either case, or as %XX), or 0 when none starts there.
std::size_t secret_at(std::string_view text, std::size_t at, std::string_view secret) {
  std::size_t i = at;
  for (char want : secret) {
    if (i >= text.size()) return 0;
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      const char decoded = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      if (lower(decoded) == lower(want)) {
        i += 3;
        continue;
      }
    }
    if (lower(text[i]) != lower(want)) return 0;
    ++i;
  }
  return i - at;
}

// The text with every spelling of the secret replaced; nullopt when it holds none.
std::optional<std::string> masked(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  std::optional<std::string> out;
  std::size_t copied = 0;
  const char first = lower(secret.front());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t len = (c == '%' || lower(c) == first) ? secret_at(text, i, secret) : 0;
    if (len == 0) {
      ++i;
      continue;
    }
    if (!out) out.emplace();
    out->append(text, copied, i - copied).append("REDACTED");
    i += len;
    copied = i;
  }
  if (out) out->append(text, copied);
  return out;
}

// The message as a line may show it: the secret masked, control characters
// escaped, cut after MESSAGE_LIMIT bytes. Empty when the message is fine as it is.
std::optional<std::string> safe_message(std::string_view message) {
  std::optional<std::string> out;
  if (auto secret = current_secret()) out = masked(message, *secret);
  std::string_view text = out ? std::string_view(*out) : message;
  const std::size_t whole = text.size();
  if (whole <= MESSAGE_LIMIT && !debug_text::has_controls(text)) return out;
  std::string safe = debug_text::escape_controls(debug_text::utf8_prefix(text, MESSAGE_LIMIT));
  if (whole > MESSAGE_LIMIT || safe.size() > MESSAGE_LIMIT) {
    safe.resize(debug_text::utf8_prefix(safe, MESSAGE_LIMIT).size());
    safe += debug_text::cut_note(whole);
  }
  return safe;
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
  const std::optional<std::string> safe = safe_message(message);
  const StampedLine line(safe ? std::string_view(*safe) : message, platform::wall_now());

  prepare_stdout();
  queue_for_stdout(line.with_feed());
  write_to_file(line.with_feed());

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

void set_secret(std::string secret) {
  auto text = secret.empty() ? nullptr : std::make_shared<const std::string>(std::move(secret));
  Secret& slot = SECRET();
  std::lock_guard lock(slot.mutex);
  slot.text = std::move(text);
}

std::string without_secret(std::string_view text) {
  auto secret = current_secret();
  auto out = secret ? masked(text, *secret) : std::nullopt;
  return out ? std::move(*out) : std::string(text);
}

LineBudget::LineBudget(std::string prefix, std::size_t per_kind) : prefix_(std::move(prefix)), per_kind_(per_kind) {}

bool LineBudget::take(std::string_view kind) {
  for (auto& [name, count] : counts_)
    if (name == kind) return ++count <= per_kind_;
  counts_.emplace_back(std::string(kind), 1);
  return per_kind_ > 0;
}

void LineBudget::finish() {
  for (const auto& [name, count] : counts_)
    if (count > per_kind_)
      write_line(prefix_ + " " + std::to_string(count - per_kind_) + " more \"" + name +
                 "\" lines of this message left out");
  counts_.clear();
}

void set_file_limit_for_test(std::uint64_t bytes) {
  LogFile& file = LOG_FILE();
  std::lock_guard lock(file.mutex);
  file.limit = bytes;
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
    file.size = 0;
    file.limit = FILE_LIMIT;
  }
  Ring& ring = RING();
  std::lock_guard lock(ring.mutex);
  for (auto& slot : ring.slots) slot.clear();
  ring.start = 0;
  ring.size = 0;
  ring.bytes = 0;
}

}  // namespace logger
