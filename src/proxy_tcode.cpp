#include "proxy_tcode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "game_server.hpp"
#include "http/extract.hpp"
#include "logger.hpp"
#include "platform/mono_timer.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "proxy_buttplug/game_link.hpp"

namespace proxy_tcode {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};

std::atomic<MessageSink> SINK{nullptr};
std::atomic<std::uint64_t> TICKS{0};

void send(const json& message) {
  if (auto sink = SINK.load()) sink(message);
  else proxy_buttplug::forward_to_browser(message);
}

void clear_pending() {
  auto& slot = STATE();
  std::lock_guard lock(slot.mutex);
  slot.state.pending.clear();
}

void send_stop() { send(stop_message()); }

// Waits while the web app does not read what it was sent.
asio::awaitable<void> message_room() {
  if (!SINK.load()) co_await proxy_buttplug::browser_room();
}

}  // namespace

// The accept task's listener. Accepts are started and the listener closed
// under one lock, so a stop frees the port before it returns.
struct AcceptTask {
  explicit AcceptTask(tcp::acceptor a) : acceptor(std::move(a)) {}
  std::mutex mutex;
  tcp::acceptor acceptor;

  void abort() {
    std::lock_guard lock(mutex);
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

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

// ---------------------------------------------------------------- connections

std::string endpoint_text(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

asio::awaitable<void> handle_client(tcp::socket socket) {
  LineBuffer buffer;
  buffer.bytes.reserve(4096);
  std::array<char, READ_CHUNK> chunk;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), tuple_awaitable);
    if (ec) {
      if (ec != asio::error::eof) logger::write_line("[tcode] read error: " + platform::os_error_text(ec));
      break;
    }
    // Stops go out at once: a web app that does not read slows the game
    // before them instead.
    co_await message_room();
    drain_lines(buffer, std::string_view(chunk.data(), n), [](std::string_view line) { process_line(line); });
  }
  logger::write_line("[tcode] client disconnected, emitting StopAllDevices to browser");
  co_await message_room();
  send_stop();
  clear_pending();
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Starts the next accept under the task's lock; a closed listener completes at once.
auto accept_next(AcceptTask& task) {
  return asio::async_initiate<decltype(tuple_awaitable), void(boost::system::error_code, tcp::socket)>(
      [&task](auto handler) {
        std::lock_guard lock(task.mutex);
        if (!task.acceptor.is_open()) {
          auto ex = asio::get_associated_executor(handler, runtime::io().get_executor());
          asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(asio::error::operation_aborted, tcp::socket(runtime::io()));
          });
          return;
        }
        task.acceptor.async_accept(asio::make_strand(runtime::io()), std::move(handler));
      },
      tuple_awaitable);
}

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptTask> task) {
  for (;;) {
    auto [ec, socket] = co_await accept_next(*task);
    if (ec) {
      {
        std::lock_guard lock(task->mutex);
        if (!task->acceptor.is_open()) co_return;
      }
      if (ec == asio::error::operation_aborted) co_return;
      logger::write_line("[tcode] accept error: " + platform::os_error_text(ec));
      // A connection that failed on its way in is skipped at once; any other
      // failure (no file descriptors left, say) would repeat at once, so wait first.
      if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset &&
          ec != asio::error::connection_refused) {
        asio::steady_timer pause(runtime::io(), ACCEPT_RETRY_PAUSE);
        co_await pause.async_wait(tuple_awaitable);
      }
      continue;
    }
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    logger::write_line("[tcode] client connected from " + (peer_ec ? std::string("?") : endpoint_text(peer)));
    auto ex = socket.get_executor();
    runtime::spawn(ex, handle_client(std::move(socket)), "tcode client");
  }
}

// Binds address:port with address reuse and a queue of 128; the system's error text on failure.
std::variant<tcp::acceptor, std::string> bind_listener(const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4(address), port);
  tcp::acceptor acceptor(runtime::io());
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return platform::os_error_text(ec);
  return acceptor;
}

}  // namespace

// ---------------------------------------------------------------- start and stop

std::optional<std::string> enable(std::uint16_t port) {
  if (game_server::serves(STATE(), port)) return std::nullopt;
  disable();

  const std::string address = game_server::listen_address();
  auto bound = bind_listener(address, port);
  if (auto* error = std::get_if<std::string>(&bound)) {
    logger::write_line("[tcode] bind :" + std::to_string(port) + " failed: " + *error);
    return "port_in_use: " + *error;
  }
  logger::write_line("[tcode] server listening on " + address + ":" + std::to_string(port));

  auto accept = std::make_shared<AcceptTask>(std::move(std::get<tcp::acceptor>(bound)));
  auto tick = std::make_shared<CoalescerTask>(asio::make_strand(runtime::io()));
  {
    // Recorded before either task runs: the coalescer's first tick finds the server running.
    auto& slot = STATE();
    std::lock_guard lock(slot.mutex);
    slot.state.accept_task = accept;
    slot.state.tick_task = tick;
    slot.state.port = port;
    slot.state.running = true;
  }
  runtime::spawn(runtime::io().get_executor(), accept_loop(accept), "tcode accept");
  runtime::spawn(tick->strand, coalescer_tick(tick), "tcode coalescer");
  return std::nullopt;
}

void disable() {
  std::shared_ptr<AcceptTask> accept;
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
  if (accept) accept->abort();
  if (tick) abort_task(tick);
  logger::write_line("[tcode] server stopped");
  send_stop();
}

bool coalesce_once() { return coalesce(nullptr); }

std::uint16_t listening_port() {
  std::shared_ptr<AcceptTask> accept;
  {
    auto& slot = STATE();
    std::lock_guard lock(slot.mutex);
    accept = slot.state.accept_task;
  }
  if (!accept) return 0;
  std::lock_guard lock(accept->mutex);
  boost::system::error_code ec;
  auto ep = accept->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace proxy_tcode
