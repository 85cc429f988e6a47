#include "proxy_tcode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "game_server.hpp"
#include "http/extract.hpp"
#include "logger.hpp"
#include "outbox.hpp"
#include "platform/mono_timer.hpp"
#include "platform/runtime.hpp"

namespace proxy_tcode {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::atomic<MessageSink> SINK{nullptr};
std::atomic<std::uint64_t> TICKS{0};

void send(const json& message) {
  if (auto sink = SINK.load()) sink(message);
  else outbox::to_web_app(message);
}

void clear_pending() {
  auto& slot = STATE();
  std::lock_guard lock(slot.mutex);
  slot.state.pending.clear();
}

void send_stop() { send(stop_message()); }

// Waits while the web app does not read what it was sent.
asio::awaitable<void> message_room() {
  if (!SINK.load()) co_await outbox::room();
}

}  // namespace

// The coalescer's timer. Once aborted the task sends nothing more.
struct CoalescerTask {
  explicit CoalescerTask(asio::strand<asio::io_context::executor_type> ex) : strand(ex), timer(ex) {}
  asio::strand<asio::io_context::executor_type> strand;
  platform::MonoTimer timer;
  std::atomic<bool> aborted{false};
};

namespace {

void abort_task(const std::shared_ptr<CoalescerTask>& task) {
  task->aborted = true;
  // The timer belongs to the task's strand: wake the task there.
  asio::post(task->strand, [task] { task->timer.cancel(); });
}

}  // namespace

TCodeSlot& STATE() {
  // Never destroyed: client tasks may still run while the process exits.
  static TCodeSlot* slot = new TCodeSlot();
  return *slot;
}

void set_message_sink(MessageSink sink) { SINK = sink; }
std::uint64_t tick_count() { return TICKS.load(); }

json axis_message(const std::string& axis, const Pending& target) {
  return {{"axis", axis},
          {"dur_ms", target.interval_ms ? json(*target.interval_ms) : json(nullptr)},
          {"pos_pct", static_cast<double>(target.pos_pct)},
          {"type", "tcode-cmd"}};
}

json stop_message() { return {{"axis", "STOP"}, {"pos_pct", 0.0}, {"type", "tcode-cmd"}}; }

// ---------------------------------------------------------------- tokens

namespace detail {

std::size_t white_space_at(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned char c = at(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    unsigned char b = at(1), d = at(2);
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

}  // namespace detail

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_dstop(std::string_view t) {
  static constexpr std::string_view DSTOP = "DSTOP";
  if (t.size() != DSTOP.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (upper(t[i]) != DSTOP[i]) return false;
  return true;
}

}  // namespace

TokenAction parse_token(std::string_view t) {
  if (is_dstop(t)) return StopAll{};
  // One byte is one character here only for ASCII; a longer first character fails the axis test below.
  if (t.size() < 3 || t[0] == 'D') return Ignored{};
  const char letter = upper(t[0]);
  if ((letter != 'L' && letter != 'R' && letter != 'V') || !is_digit(t[1])) return Ignored{};
  if ((letter == 'L' || letter == 'R') && (t[1] == '1' || t[1] == '2')) return Ignored{};

  std::size_t end = 2;
  std::uint32_t number = 0;
  while (end < t.size() && is_digit(t[end]) && end - 2 < 6) number = number * 10 + (t[end++] - '0');
  std::uint32_t value;
  switch (end - 2) {
    case 3: value = number * 10; break;
    case 4: value = number; break;
    case 5: value = number / 10; break;
    default: return Ignored{};  // 0 to 2 digits, or 6 and more
  }

  AxisTarget out;
  out.axis = {letter, t[1]};
  out.target.pos_pct = std::min(static_cast<float>(value) / 99.99f, 100.0f);
  if (end < t.size() && (t[end] == 'I' || t[end] == 'i')) {
    std::size_t i = end + 1;
    std::uint64_t interval = 0;
    bool any = false, overflow = false;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      any = true;
      interval = interval * 10 + static_cast<std::uint64_t>(t[i] - '0');
      if (interval > UINT32_MAX) {
        overflow = true;
        interval = UINT32_MAX + 1ull;  // keeps the sum bounded; the interval is absent anyway
      }
    }
    if (any && !overflow) out.target.interval_ms = static_cast<std::uint32_t>(interval);
  }
  return out;
}

void process_token(std::string_view token) {
  auto action = parse_token(token);
  if (std::holds_alternative<StopAll>(action)) {
    send_stop();
    clear_pending();
  } else if (auto* target = std::get_if<AxisTarget>(&action)) {
    auto& slot = STATE();
    std::lock_guard lock(slot.mutex);
    slot.state.pending.insert_or_assign(std::move(target->axis), target->target);
  }
}

void process_line(std::string_view line) {
  if (http::utf8_error(line)) return;
  split_tokens(line, [](std::string_view token) { process_token(token); });
}

// ---------------------------------------------------------------- coalescer

namespace {

// One tick for the given coalescer (any, when null). Whether it may still run
// is decided under the state lock, together with taking the targets, so a
// stopped coalescer never takes what a newer one should send.
bool coalesce(const CoalescerTask* task) {
  std::map<std::string, Pending> taken;
  {
    auto& slot = STATE();
    std::lock_guard lock(slot.mutex);
    if (!slot.state.running || (task && task->aborted)) return false;
    taken.swap(slot.state.pending);
  }
  ++TICKS;
  for (const auto& [axis, target] : taken) send(axis_message(axis, target));
  return true;
}

// The coalescer: a tick at once, then one every TICK_PERIOD on a fixed grid;
// ticks that fall due while it was held up run back to back.
asio::awaitable<void> coalescer_tick(std::shared_ptr<CoalescerTask> task) {
  auto next = platform::mono_now();
  for (;;) {
    task->timer.expires_at(next);
    co_await task->timer.async_wait(tuple_awaitable);  // a cancel ends the task below
    // While the web app does not read, targets keep coalescing here.
    co_await message_room();
    if (!coalesce(task.get())) co_return;
    next += TICK_PERIOD;
  }
}

}  // namespace

// ---------------------------------------------------------------- connections

namespace {

bool is_method_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_http_request_line(std::string_view line) {
  std::vector<std::string_view> words;
  split_tokens(line, [&](std::string_view word) { words.push_back(word); });
  if (words.size() != 3) return false;
  const auto method = words[0], version = words[2];
  if (!std::all_of(method.begin(), method.end(), is_method_char)) return false;
  return version.size() == 8 && version.substr(0, 7) == "HTTP/1." && is_digit(version[7]);
}

bool FirstLineCheck::admits(std::string_view line) {
  if (!decided_ && !http::utf8_error(line)) {
    split_tokens(line, [&](std::string_view) { decided_ = true; });
    cross_protocol_ = decided_ && is_http_request_line(line);
  }
  return !cross_protocol_;
}

namespace {

asio::awaitable<void> handle_client(std::shared_ptr<http::TcpStream> stream) {
  LineBuffer buffer;
  buffer.bytes.reserve(4096);
  std::array<char, READ_CHUNK> chunk;
  FirstLineCheck first_line;
  for (;;) {
    auto read = co_await stream->read_some(chunk.data(), chunk.size());
    if (read.end) {
      if (!read.error.empty()) logger::write_line("[tcode] read error: " + read.error);
      break;
    }
    // Stops go out at once: a web app that does not read slows the game
    // before them instead.
    co_await message_room();
    drain_lines(buffer, std::string_view(chunk.data(), read.bytes), [&](std::string_view line) {
      if (first_line.admits(line)) process_line(line);
    });
    if (first_line.cross_protocol()) {
      // Not a game: it leaves without the end of a game's connection.
      logger::write_line("[tcode] client " + stream->peer().to_string() +
                         " sent an HTTP request line: closed as a cross-protocol request");
      stream->close();
      co_return;
    }
  }
  logger::write_line("[tcode] client disconnected, emitting StopAllDevices to browser");
  co_await message_room();
  send_stop();
  clear_pending();
  stream->close();
}

void on_game_connection(std::shared_ptr<http::TcpStream> stream) {
  logger::write_line("[tcode] client connected from " + stream->peer().to_string());
  auto ex = stream->executor();
  runtime::spawn(ex, handle_client(std::move(stream)), "tcode client");
}

}  // namespace

// ---------------------------------------------------------------- start and stop

std::optional<std::string> enable(std::uint16_t port) {
  if (game_server::serves(STATE(), port)) return std::nullopt;
  disable();

  auto started = game_server::Listener::start(port, {"[tcode]", http::PastCap::close, on_game_connection});
  if (!started.listener) return started.error;

  auto tick = std::make_shared<CoalescerTask>(asio::make_strand(runtime::io()));
  {
    // Recorded before either task runs: the coalescer's first tick finds the server running.
    auto& slot = STATE();
    std::lock_guard lock(slot.mutex);
    slot.state.accept_task = std::move(started.listener);
    slot.state.tick_task = tick;
    slot.state.port = port;
    slot.state.running = true;
  }
  runtime::spawn(tick->strand, coalescer_tick(tick), "tcode coalescer");
  return std::nullopt;
}

void disable() {
  std::shared_ptr<game_server::Listener> accept;
  std::shared_ptr<CoalescerTask> tick;
  {
    auto& slot = STATE();
    std::lock_guard lock(slot.mutex);
    slot.state.running = false;
    slot.state.pending.clear();
    accept = std::move(slot.state.accept_task);
    tick = std::move(slot.state.tick_task);
    slot.state.accept_task.reset();
    slot.state.tick_task.reset();
  }
  if (accept) accept->stop();
  if (tick) abort_task(tick);
  logger::write_line("[tcode] server stopped");
  send_stop();
}

bool coalesce_once() { return coalesce(nullptr); }

std::uint16_t listening_port() {
  auto& slot = STATE();
  std::lock_guard lock(slot.mutex);
  return slot.state.accept_task ? slot.state.accept_task->port() : 0;
}

}  // namespace proxy_tcode
