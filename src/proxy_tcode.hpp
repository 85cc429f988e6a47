#pragma once
// The TCode TCP server for games, started and stopped over the game link.
// Games write lines of axis commands (L0500I400); the server keeps the latest
// target of each axis and every 20 ms sends the web app one "tcode-cmd" per
// axis that changed. It never writes back to a game.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>


namespace game_server {
class Listener;
}

namespace proxy_tcode {

inline constexpr std::chrono::milliseconds TICK_PERIOD{20};
// Bytes asked for by each read of a game's connection.
inline constexpr std::size_t READ_CHUNK = 1024;
// The longest line kept; a longer one is dropped up to its line end.
inline constexpr std::size_t MAX_LINE = 64 * 1024;

// The latest target of one axis.
struct Pending {
  std::optional<std::uint32_t> interval_ms;  // the interval after "I", when given
  float pos_pct = 0;                          // 0.0 to 100.0
  bool operator==(const Pending&) const = default;
};

struct CoalescerTask;

struct TCodeState {
  std::map<std::string, Pending> pending;  // by axis name; shared by every game
  std::shared_ptr<game_server::Listener> accept_task;  // the listener and its accept loop, while the server runs
  std::shared_ptr<CoalescerTask> tick_task;   // present while the server runs
  std::uint16_t port = 0;  // of the last successful start; kept by a stop
  bool running = false;
};

struct TCodeSlot {
  std::mutex mutex;  // held for short sections only, never while sending or logging
  TCodeState state;
};
TCodeSlot& STATE();

// Starts the server on the port (127.0.0.1, or 0.0.0.0 in LAN mode); nothing
// on success, else the error text for the web app ("port_in_use: ...").
// Connections past the cap derived from the file-handle limit are closed at once.
// An enable for the port already served changes nothing.
std::optional<std::string> enable(std::uint16_t port);
// Stops the server; games already connected stay connected.
void disable();

// The meaning of one token.
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
struct StopAll {
  bool operator==(const StopAll&) const = default;
};
struct AxisTarget {
  std::string axis;  // "L0", "R3", "V9", ...
  Pending target;
  bool operator==(const AxisTarget&) const = default;
};
using TokenAction = std::variant<Ignored, StopAll, AxisTarget>;

TokenAction parse_token(std::string_view token);
// Applies one token: a stop is sent at once, a target waits for the next tick.
void process_token(std::string_view token);
// One line (without its line end): dropped unless UTF-8; its white-space
// separated tokens are processed in order.
void process_line(std::string_view line);

// Whether a line is an HTTP request line: a method word, a target and
// "HTTP/1.x", as a web page's request to the port begins. A connection whose
// first line with content is one is a cross-protocol request: it is closed and
// none of its lines is processed. Games never send such a line.
bool is_http_request_line(std::string_view line);

// Decides, line by line, whether a connection's lines may be processed: all
// of them, unless its first line with content (valid UTF-8 with a token) is
// an HTTP request line; then none, from that line on.
class FirstLineCheck {
 public:
  bool admits(std::string_view line);
  bool cross_protocol() const { return cross_protocol_; }

 private:
  bool decided_ = false;
  bool cross_protocol_ = false;
};

// The unfinished line of one game's connection.
struct LineBuffer {
  std::string bytes;
  bool overlong = false;  // the current line passed MAX_LINE: drop it up to its end
};

// Appends bytes and hands every line they complete to on_line, in order. A
// line ends at LF, CR or CR LF; a CR at the end of one read and its LF at the
// start of the next make an extra empty line.
template <class OnLine>
void drain_lines(LineBuffer& buffer, std::string_view incoming, OnLine&& on_line);

// Calls on_token for each run of non-white-space characters of valid UTF-8
// text (Unicode white space).
template <class OnToken>
void split_tokens(std::string_view text, OnToken&& on_token);

// {"axis":"L0","dur_ms":400 or null,"pos_pct":50.005001068115234,"type":"tcode-cmd"}
nlohmann::json axis_message(const std::string& axis, const Pending& target);
// {"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"}
nlohmann::json stop_message();

// One tick of the coalescer: sends and clears every pending target. False
// when the server is not running.
bool coalesce_once();

// The port the running server's listener is bound to (the system's choice
// for port 0); 0 while stopped.
std::uint16_t listening_port();
// Coalescer ticks run since the program started.
std::uint64_t tick_count();

// Where the server's messages go: the outbox to the web app unless
// a test routes them elsewhere; nullptr restores the outbox.
using MessageSink = void (*)(const nlohmann::json&);
void set_message_sink(MessageSink sink);

// ---------------------------------------------------------------------------

namespace detail {
// Length of the UTF-8 white-space character at text[i], or 0.
std::size_t white_space_at(std::string_view text, std::size_t i);
}  // namespace detail

template <class OnLine>
void drain_lines(LineBuffer& buffer, std::string_view incoming, OnLine&& on_line) {
  std::size_t pos = 0;
  while (pos < incoming.size()) {
    std::size_t end = incoming.find_first_of("\n\r", pos);
    if (end == std::string_view::npos) {
      std::string_view rest = incoming.substr(pos);
      if (buffer.overlong) return;
      if (buffer.bytes.size() + rest.size() > MAX_LINE) {
        buffer.bytes.clear();
        buffer.overlong = true;
        return;
      }
      buffer.bytes.append(rest);
      return;
    }
    std::string_view tail = incoming.substr(pos, end - pos);
    if (buffer.overlong) {
      buffer.overlong = false;  // the line end closes the dropped line
    } else if (buffer.bytes.size() + tail.size() > MAX_LINE) {
      buffer.bytes.clear();
    } else if (buffer.bytes.empty()) {
      on_line(tail);
    } else {
      buffer.bytes.append(tail);
      on_line(std::string_view(buffer.bytes));
      buffer.bytes.clear();
    }
    pos = end + 1;
    if (incoming[end] == '\r' && pos < incoming.size() && incoming[pos] == '\n') ++pos;
  }
}

template <class OnToken>
void split_tokens(std::string_view text, OnToken&& on_token) {
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t ws = detail::white_space_at(text, i);
    if (ws) {
      if (start != std::string_view::npos) on_token(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) on_token(text.substr(start));
}

}  // namespace proxy_tcode
