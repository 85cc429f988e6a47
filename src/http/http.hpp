#pragma once
// The program's one HTTP layer: requests, responses, routers with middleware,
// listeners and WebSockets. Beast stays inside src/http/*.cpp; module code
// includes only this header (and http/extract.hpp, http/cors.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

namespace asio = boost::asio;

inline constexpr std::size_t MiB = 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order received; names compare without letter case.
class Headers {
 public:
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<Header>& all() const { return fields_; }

 private:
  std::vector<Header> fields_;
};

// True when every byte is visible ASCII (0x20..0x7E) or a tab.
bool is_header_text(std::string_view v);

// The pieces of text between separators, empty ones included ("a&&b" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view text, char separator);
// The text without spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);
// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c);

// A request target in origin form (path and query). An absolute-form target
// ("http://host:port/path?query", as proxies and some clients send it) is
// reduced to its path and query ("/" when it has no path); anything else is
// returned as it is.
std::string origin_form(std::string_view target);

// The peer's socket address.
struct Peer {
  std::string address;  // dotted IPv4 or IPv6 text
  unsigned short port = 0;
  bool v6 = false;
  // "1.2.3.4:5678", or "[::1]:5678" for IPv6.
  std::string to_string() const;
};

struct BodyResult {
  bool ok = true;
  std::string bytes;
  // Why the body could not be read: "length limit exceeded" when it passes the limit.
  std::string error;
};

namespace detail {
class Connection;
}

class WebSocket;
using WebSocketHandler = std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

struct Request {
  std::string method;  // as sent
  std::string target;  // path and query as received
  std::string path;    // the target before the first '?'
  std::optional<std::string> query;  // the raw text after the first '?', when there is one
  unsigned version = 11;             // 10 or 11
  Headers headers;
  Peer peer;

  // Reads the whole body (once; later calls see the same bytes) under a byte limit.
  asio::awaitable<BodyResult> read_body(std::size_t limit);
  // Replaces the body that later read_body calls see.
  void set_body(std::string bytes);
  // Whether the connection can be taken over for a WebSocket.
  bool upgradable() const;

  std::shared_ptr<detail::Connection> connection;  // internal
  std::optional<std::string> buffered_body;        // internal
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set on a 101 answer, the connection becomes a WebSocket run by this handler.
  WebSocketHandler upgrade;

  static Response empty(int status);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
  static Response json(int status, const nlohmann::json& value);  // application/json, compact
  static Response json_text(int status, std::string body);       // already serialised JSON
  static Response html(int status, std::string body);             // text/html
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = std::function<asio::awaitable<Response>(Request&)>;
using Middleware = std::function<asio::awaitable<Response>(Request&, const Next&)>;

// Exact-path routing per method. A GET route also serves HEAD (the body is left
// out on the wire). Unknown paths go to the fallback (404, empty body, unless set);
// known paths with another method get 405 with "allow". Layers wrap all of
// these; the first layer added is the outermost.
class Router {
 public:
  Router() { rebuild_chain(); }
  // The chain refers to this router: it is neither copied nor moved.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Router& route(std::string path, std::string method, Handler handler);
  // Serves every method on the path.
  Router& any(std::string path, Handler handler);
  Router& fallback(Handler handler);
  Router& layer(Middleware middleware);

  asio::awaitable<Response> handle(Request& request) const;

 private:
  struct Route {
    std::string path;
    std::string method;  // "*" for any
    Handler handler;
  };
  asio::awaitable<Response> dispatch(Request& request) const;
  void rebuild_chain();
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<Middleware> layers_;
  // chain_[i] passes a request to layer i (the last one to dispatch), built
  // once when the layers are set rather than for every request.
  std::vector<Next> chain_;
};

// A bound listening socket (address reuse on, backlog 128).
class Listener {
 public:
  virtual ~Listener() = default;
  // "127.0.0.1:8765"
  virtual std::string local_address() const = 0;
  virtual unsigned short port() const = 0;
  // Closes the listening socket: the port is free at once; connections live on.
  virtual void close() = 0;
};

struct BindResult {
  std::shared_ptr<Listener> listener;
  std::string error;  // the operating system's text when binding failed
};

// Limits that keep peers from holding the process's memory and file handles.
// One set serves every listener of the process; tests lower them.
struct ServerLimits {
  // Request-body bytes that all connections together may hold at once. A
  // request whose body would pass it is answered 503 and its connection closed.
  std::size_t body_budget = 64 * MiB;
  // A request head or body that receives no byte for this long ends its
  // connection. A keep-alive connection waiting for its next request has no limit.
  std::chrono::milliseconds stall_timeout{30'000};
  // Open connections per listener, fixed when it is bound; 0 derives it from
  // the process's file-handle limit as it is at each accept (connection_cap_for).
  // Past it, the oldest connection waiting idle for a request is closed; with
  // none, the new one is refused.
  std::size_t connection_cap = 0;
  // A WebSocket that has sent its Close frame (after a protocol error, in
  // answer to the peer's, or its own) ends this long after at the latest,
  // whether or not the peer answers.
  std::chrono::milliseconds close_timeout{5'000};
  // Incoming WebSocket message bytes that all connections together may hold
  // at once, while a message is read and while its handler works on it. A
  // message that would pass it is refused: its connection is closed with the
  // code 1013 (try again later).
  std::size_t websocket_budget = 64 * MiB;
};
ServerLimits server_limits();
void set_server_limits(const ServerLimits& limits);
// The per-listener connection cap for a file-handle limit: the program's
// listeners all full together still leave handles for everything else.
std::size_t connection_cap_for(std::size_t open_file_limit);
// The request-body bytes that connections hold now.
std::size_t body_bytes_held();
// The incoming WebSocket message bytes that connections hold now.
std::size_t websocket_bytes_held();
// The text of the 503 answer to a body that would pass the body budget.
inline constexpr std::string_view BODY_BUDGET_REFUSAL = "Too much request data is being received at once; try again later";

// Binds address:port (port 0 picks a free one) on the shared run time.
BindResult bind(const std::string& address, unsigned short port);

// Accepts connections until the listener is closed; each connection is served
// by a task of its own with keep-alive. Failed accepts are skipped (after 1 s
// unless the peer refused, reset or aborted); running out of file handles is
// logged once until accepting works again. Returns when the listener closes.
asio::awaitable<void> serve(std::shared_ptr<Listener> listener, std::shared_ptr<const Router> router);

// Tests the WebSocket opening handshake; the refusal answer when it fails.
std::optional<Response> check_websocket_handshake(const Request& request);
// A 101 answer that hands the connection to the handler once it has switched.
Response websocket_upgrade(WebSocketHandler handler);

// The largest WebSocket message the server reads; a longer one is a receive error.
inline constexpr std::size_t WEBSOCKET_MAX_MESSAGE = 64 * MiB;

// The close code of a WebSocket whose message would have passed the budget.
inline constexpr unsigned short WEBSOCKET_BUSY_CLOSE_CODE = 1013;

// Bytes of the WebSocket message budget, given back when the hold ends.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(BudgetHold&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BudgetHold() { release(); }
  // Takes n more bytes; false, and nothing taken, when the budget cannot give them.
  bool grow(std::size_t n);
  std::size_t bytes() const { return bytes_; }

 private:
  void release();
  std::size_t bytes_ = 0;
};

// A server-side WebSocket, used on its executor(). One task may receive while
// others send. Every write to the socket, the library's answers to pings and
// closes included, goes through one write gate, taken in turn, so that frames
// never interleave. A send returns once its bytes are written: a sender that
// awaits it waits while the peer reads slowly. Once a Close frame has gone
// (after a protocol error, in answer to the peer's, or by close()) nothing more
// is sent, and the socket closes after the close timeout whether or not the
// peer answers.
class WebSocket {
 public:
  enum class Kind { Text, Binary, Close };
  struct Message {
    Kind kind;
    std::string data;
    // The message's share of the WebSocket message budget: kept as long as
    // the message (and what is made from it) is worked on.
    BudgetHold hold{};
  };
  virtual ~WebSocket() = default;
  // The next text, binary or close message; nothing at the end of the stream or on an error.
  virtual asio::awaitable<std::optional<Message>> receive() = 0;
  // Sends one text message and waits until it is written; false on failure.
  virtual asio::awaitable<bool> send_text(std::string text) = 0;
  // The same for text that the caller keeps alive until the call returns: it
  // is written from where it is, not copied.
  virtual asio::awaitable<bool> send_text_view(std::string_view text) {
    std::string copy(text);
    co_return co_await send_text(std::move(copy));
  }
  // Sends several text messages in order, handed to the network together
  // rather than one segment each; false on failure.
  virtual asio::awaitable<bool> send_texts(std::vector<std::string> texts) {
    for (auto& text : texts) {
      const bool sent = co_await send_text(std::move(text));
      if (!sent) co_return false;
    }
    co_return true;
  }
  // Sends a Close frame without a status code and flushes it (failures ignored).
  virtual asio::awaitable<void> close() = 0;
  // Drops the connection without a closing handshake.
  virtual void drop() = 0;
  // The strand that the socket's operations run on.
  virtual asio::any_io_executor executor() = 0;
  virtual Peer peer() const = 0;
};

// ---- WebSocket servers on a plain listener, without HTTP routing ----------

// An accepted TCP connection on which nothing has been read yet. It holds its
// place under the listener's connection cap until it is dropped.
class TcpStream {
 public:
  virtual ~TcpStream() = default;
  virtual Peer peer() const = 0;
  // The strand that the connection's operations run on.
  virtual asio::any_io_executor executor() = 0;

  // What one read gave: bytes, or the end of the stream (end set; error empty
  // when the peer closed, else the system's error text).
  struct Read {
    std::size_t bytes = 0;
    bool end = false;
    std::string error;
  };
  // Reads what has arrived, up to size bytes, waiting for at least one; on the strand.
  virtual asio::awaitable<Read> read_some(char* data, std::size_t size) = 0;
  // Closes the connection.
  virtual void close() = 0;
};

// The error of an accept whose connection was past the listener's cap (and closed at once).
inline constexpr std::string_view CONNECTION_CAP_REACHED = "too many open connections";

struct AcceptResult {
  std::shared_ptr<TcpStream> stream;  // the new connection, set to send without delay
  std::string error;                  // why accepting failed, in the system's form
  bool closed = false;                // the listener is closed: nothing more to accept
  // The failure concerned that one connection only (refused, reset or aborted
  // on its way in, or past the cap): the next accept may follow at once.
  bool retry_at_once = false;
};
// How an accept turns away a connection past the listener's cap.
enum class PastCap {
  close,        // closed at once, nothing written
  answer_busy,  // an HTTP 503 "too many open connections" first, for peers that speak HTTP
};
// Waits for the next connection on a listener made by bind(). Past the cap,
// the longest idle HTTP connection of the listener is closed to make room;
// with none, the new connection is turned away and the accept fails.
asio::awaitable<AcceptResult> accept(std::shared_ptr<Listener> listener, PastCap past_cap = PastCap::close);

// Serves HTTP/1 requests with the router on a connection from accept(), in a
// task of its own, as serve() does with the connections it accepts.
void serve_stream(std::shared_ptr<TcpStream> stream, std::shared_ptr<const Router> router);

struct WebSocketAccept {
  std::shared_ptr<WebSocket> socket;  // set when the handshake succeeded
  std::string error;                  // the handshake's fault otherwise
};
// Reads a WebSocket opening handshake for any path and answers it: no
// subprotocol is chosen and the origin is not examined.
asio::awaitable<WebSocketAccept> accept_websocket(std::shared_ptr<TcpStream> stream);

// Closes the listener (as Listener::close does); the port can be bound again at once.
asio::awaitable<void> close_listener(std::shared_ptr<Listener> listener);

}  // namespace http
