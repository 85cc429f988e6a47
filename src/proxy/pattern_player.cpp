#include "proxy/pattern_player.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "debug_text.hpp"
#include "logger.hpp"
#include "proxy/lovense.hpp"

namespace proxy {

using nlohmann::json;

PatternV2Slot& PATTERN_V2() {
  static PatternV2Slot* slot = new PatternV2Slot();  // never destroyed: the player runs until exit()
  return *slot;
}

namespace {

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> json_i64(const json& v) {
  // The unsigned case must come first: is_number_integer is also true for unsigned values, and one
  // above the signed maximum would wrap to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::int64_t i64_member_or_zero(const json& body, const char* key) {
  if (!body.is_object()) return 0;
  auto it = body.find(key);
  if (it == body.end()) return 0;
  return json_i64(*it).value_or(0);
}

// Signed overflow is undefined, so the sum is formed in unsigned arithmetic, where it wraps. Times
// taken from a request can have extreme values.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t clamp_percent(std::int64_t v) { return std::clamp<std::int64_t>(v, 0, 100); }

// Play and Resume count up this event counter; a parked player waits to read it.
int wake_fd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void wake_player() {
  const int fd = wake_fd();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// Whether ticks can send anything: a pattern plays from an anchor.
bool ticks_can_send(const PatternV2State& st) { return st.playing && !st.keyframes.empty() && st.anchor; }

bool player_has_work() {
  auto& slot = PATTERN_V2();
  std::lock_guard lock(slot.mutex);
  return ticks_can_send(slot.state);
}

struct Tick {
  std::optional<std::int64_t> forwarded;
  bool more = false;  // whether a later tick can send anything without a new command
};

Tick tick_once() {
  auto& slot = PATTERN_V2();
  std::int64_t h = 0;
  std::int64_t prev = 0;
  bool more = false;
  {
    std::lock_guard lock(slot.mutex);
    auto& st = slot.state;
    if (!ticks_can_send(st)) return {};
    const auto elapsed = platform::mono_now() - *st.anchor;
    const std::int64_t elapsed_ms =
        elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const std::int64_t cur = wrapping_add(st.anchor_video_ms, elapsed_ms);
    h = pattern_intensity(st.keyframes, cur);
    prev = st.last_sent;
    st.last_sent = h;
    // From the last keyframe on the value holds, and it was just recorded as
    // sent: later ticks send nothing until a command (unless the position
    // could still wrap around, which needs an anchor near the end of the range).
    constexpr std::int64_t NO_WRAP = std::numeric_limits<std::int64_t>::max() / 2;
    more = cur < st.keyframes.back().ts || st.anchor_video_ms > NO_WRAP;
  }
  if (h == prev) return {std::nullopt, more};
  forward(h);
  return {h, more};
}

constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

// Accepts {"ts": 100, "pos": 20} or the pair [100, 20]. Further object members are ignored, but an
// array must have exactly two elements, and fractional numbers are refused in both forms.
std::optional<PatternAction> parse_pattern_action(const json& value) {
  if (value.is_object()) {
    auto ts = value.find("ts");
    auto pos = value.find("pos");
    if (ts == value.end() || pos == value.end()) return std::nullopt;
    auto t = json_i64(*ts);
    auto p = json_i64(*pos);
    if (!t || !p) return std::nullopt;
    return PatternAction{*t, *p};
  }
  if (value.is_array() && value.size() == 2) {
    auto t = json_i64(value[0]);
    auto p = json_i64(value[1]);
    if (!t || !p) return std::nullopt;
    return PatternAction{*t, *p};
  }
  return std::nullopt;
}

std::vector<PatternAction> parse_keyframes(const json* actions) {
  if (!actions || !actions->is_array()) return {};
  std::vector<PatternAction> out;
  out.reserve(actions->size());
  for (const auto& element : *actions) {
    auto action = parse_pattern_action(element);
    // One unreadable element discards the whole list, so a pattern is never played with gaps.
    if (!action) return {};
    out.push_back(*action);
  }
  return out;
}

// Positions are interpolated linearly. With keyframes (100, 20) and (300, 60), time 150 lies 50
// into a span of 200, so a quarter of the rise of 40 is added to 20, giving 30. Before 100 the
// result is 0, and from 300 on it stays 60. The list is taken in request order, with the front as
// the start and the back as the end.
std::int64_t pattern_intensity(const std::vector<PatternAction>& keyframes, std::int64_t cur) {
  if (keyframes.empty()) return 0;
  const auto& first = keyframes.front();
  const auto& last = keyframes.back();
  if (cur >= last.ts) return clamp_percent(last.pos);
  if (cur < first.ts) return 0;
  for (std::size_t i = 0; i + 1 < keyframes.size(); ++i) {
    const auto& a = keyframes[i];
    const auto& b = keyframes[i + 1];
    // Two neighbours with the same time bracket nothing and are passed over, which makes the
    // position jump at that moment.
    if (!(a.ts <= cur && cur < b.ts)) continue;
    // a.ts <= cur < b.ts, so both differences are positive and exact as unsigned.
    const std::uint64_t span = static_cast<std::uint64_t>(b.ts) - static_cast<std::uint64_t>(a.ts);
    const std::uint64_t into = static_cast<std::uint64_t>(cur) - static_cast<std::uint64_t>(a.ts);
    const double frac = static_cast<double>(into) / static_cast<double>(std::max<std::uint64_t>(span, 1));
    // The difference of two 64-bit positions may not fit in 64 bits, hence the wider type.
    const double rise = static_cast<double>(static_cast<__int128>(b.pos) - static_cast<__int128>(a.pos));
    const double value = std::round(rise * frac + static_cast<double>(a.pos));
    // Limiting to 0..100 before converting also covers the saturation.
    return static_cast<std::int64_t>(std::clamp(value, 0.0, 100.0));
  }
  // Not reached in practice: when cur is at least first.ts and below last.ts, some neighbouring
  // pair must bracket it.
  return 0;
}

json pattern_v2_command(const json& body) {
  std::string type;
  if (body.is_object()) {
    if (auto it = body.find("type"); it != body.end() && it->is_string()) type = it->get<std::string>();
  }
  auto& slot = PATTERN_V2();

  if (type == "Setup") {
    const json* actions = nullptr;
    if (body.is_object()) {
      if (auto it = body.find("actions"); it != body.end()) actions = &*it;
    }
    auto keyframes = parse_keyframes(actions);
    const std::size_t count = keyframes.size();
    const std::int64_t last_ts = keyframes.empty() ? 0 : keyframes.back().ts;
    {
      std::lock_guard lock(slot.mutex);
      slot.state.keyframes = std::move(keyframes);
      slot.state.anchor.reset();
      slot.state.last_sent = -1;
    }
    logger::write_line("[lovense] PatternV2 Setup, " + std::to_string(count) + " keyframes, last ts " +
                       std::to_string(last_ts) + " ms");
    return ok_reply();
  }

  if (type == "Play" || type == "Resume") {
    const std::int64_t video_ms =
        wrapping_add(i64_member_or_zero(body, "startTime"), i64_member_or_zero(body, "offsetTime"));
    std::size_t count = 0;
    {
      std::lock_guard lock(slot.mutex);
      slot.state.anchor_video_ms = video_ms;
      slot.state.anchor = platform::mono_now();
      slot.state.playing = true;
      count = slot.state.keyframes.size();
    }
    wake_player();
    logger::write_line("[lovense] PatternV2 " + type + " anchor video_ms=" + std::to_string(video_ms) +
                       " (keyframes=" + std::to_string(count) + ")");
    return ok_reply();
  }

  if (type == "Pause" || type == "Stop") {
    {
      std::lock_guard lock(slot.mutex);
      slot.state.playing = false;
      slot.state.anchor.reset();
      // The toy is sent 0 below; remembering that lets the first tick after a
      // Resume send the pattern's value even when it equals the one before.
      slot.state.last_sent = 0;
    }
    forward(0);
    logger::write_line("[lovense] PatternV2 " + type);
    return ok_reply();
  }

  if (type == "SyncTime") {
    return json{{"code", 200}, {"data", {{"time", platform::unix_millis()}}}, {"type", "OK"}};
  }

  logger::write_line("[lovense] PatternV2 unknown type=" + debug_text::snippet(type));
  return ok_reply();
}

std::optional<std::int64_t> pattern_v2_step() { return tick_once().forwarded; }

std::chrono::steady_clock::time_point next_on_grid(std::chrono::steady_clock::time_point next,
                                                   std::chrono::steady_clock::duration period,
                                                   std::chrono::steady_clock::time_point now) {
  if (now <= next || period.count() <= 0) return next;
  const auto behind = now - next;
  return next + ((behind + period - std::chrono::steady_clock::duration(1)) / period) * period;
}

boost::asio::awaitable<void> pattern_v2_tick(std::chrono::steady_clock::duration period) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The player's own handle on the wake counter; without one it never parks.
  std::optional<asio::posix::stream_descriptor> wake;
  if (wake_fd() >= 0) {
    if (const int own = ::fcntl(wake_fd(), F_DUPFD_CLOEXEC, 0); own >= 0) wake.emplace(ex, own);
  }
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await lovense_room();
    const bool more = tick_once().more;
    next += period;
    if (more || !wake) continue;

    // Parked: the ticks skipped now would all have done nothing.
    for (;;) {
      std::uint64_t count = 0;
      auto buffer = asio::buffer(&count, sizeof count);
      const auto [ec, n] = co_await wake->async_read_some(buffer, tuple_awaitable);
      (void)n;
      if (ec) {
        wake.reset();  // ticks at every period from now on, as without a counter
        break;
      }
      if (player_has_work()) break;
    }
    next = next_on_grid(next, period, std::chrono::steady_clock::now());
  }
}

}  // namespace proxy
