// The Quest bridge and the headset scan.
//
// A session relays Quest frames (4-byte little-endian length, then the
// payload) between the headset's TCP connection and the web app's WebSocket.
// Everything of one session runs on the WebSocket's strand:
//   - headset to web app: reads frames and sends each as a text message;
//   - web app to headset: the WebSocket reader, which writes each message as a
//     frame, and beside it the Lovense sender, which sends the messages that
//     proxy::forward puts into the session's queue. The reader never races a
//     read against the queue (a WebSocket read must not be cancelled half way);
//     the two coroutines take turns on the strand, so neither starves.
// When the reader ends, the queue is closed (later forwards fall back to the
// poll queue), the sender ends and the headset sees the end of the stream.
#include "proxy/quest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "http/extract.hpp"
#include "debug_text.hpp"
#include "logger.hpp"
#include "platform/host_lookup.hpp"
#include "platform/local_ip.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "proxy/handlers.hpp"
#include "proxy/lovense.hpp"
#include "version.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t RECEIVE_BUFFER_START = 8192;
constexpr auto PROBE_LIMIT = std::chrono::milliseconds(300);
// The most Lovense messages sent in one write (each some 50 bytes).
constexpr std::size_t LOVENSE_BATCH_MAX = 4096;
// How long Lovense messages gather while games keep sending before the sender
// is run at once by the request that brings the next one: short against what
// a person notices, long enough that a flood is written some dozens of
// messages at a time.
constexpr auto LOVENSE_GATHER = std::chrono::milliseconds(2);

// Signals the end of a task: whether it ended by an exception.
using EndSignal = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Starts a task on ex; its end (and whether it failed) is sent on `done`.
void start_task(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* name,
                std::shared_ptr<EndSignal> done) {
  asio::co_spawn(ex, std::move(task), [name, done = std::move(done)](std::exception_ptr e) {
    if (e) runtime::report_task_failure(name, e);
    done->try_send(boost::system::error_code{}, e != nullptr);
  });
}

// ---- connecting ----------------------------------------------------------

// An IPv4 literal, or an IPv6 literal in square brackets.
std::optional<asio::ip::address> literal_address(const std::string& host) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (!ec) return asio::ip::address(v6);
    return std::nullopt;
  }
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) return asio::ip::address(v4);
  return std::nullopt;
}

// Connects to host:port trying every resolved address in turn; the error text
// of the last failure when none connects.
asio::awaitable<std::string> connect_to(tcp::socket& socket, std::string host, unsigned short port) {
  // Both the address parser and the resolver read C strings: a NUL would cut
  // the target short and reach another host than the one named.
  if (host.find('\0') != std::string::npos) co_return "host name contains a NUL byte";
  platform::HostAddresses resolved;
  if (auto address = literal_address(host)) {
    resolved.addresses.push_back(*address);
  } else {
    auto lookup = [host] { return platform::lookup_host(host); };
    resolved = co_await runtime::run_blocking(lookup);
    if (!resolved.error.empty()) co_return resolved.error;
  }
  std::string last_error = "could not resolve to any address";
  for (const auto& address : resolved.addresses) {
    boost::system::error_code ignored;
    if (socket.is_open()) socket.close(ignored);
    const tcp::endpoint endpoint(address, port);
    auto [ec] = co_await socket.async_connect(endpoint, tuple_awaitable);
    if (!ec) co_return std::string{};
    last_error = platform::os_error_text(ec);
  }
  if (socket.is_open()) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return last_error;
}

// ---- the two directions --------------------------------------------------

// Reads exactly buffer.size() bytes. The socket is non-blocking: it is read
// straight away for as long as it has data, and only waited on once it runs
// dry, so that a large frame costs a wake-up per dry spell rather than one per
// segment. False on an error or the end of the stream.
asio::awaitable<bool> read_full(tcp::socket& socket, asio::mutable_buffer buffer) {
  while (buffer.size() > 0) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(buffer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (wait_ec) co_return false;
      continue;
    }
    if (ec) co_return false;
    buffer += n;
  }
  co_return true;
}

// Headset frames to the web app as text messages; a Close frame at the end.
asio::awaitable<void> headset_to_web_app(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<tcp::socket> headset) {
  std::vector<char> buffer(RECEIVE_BUFFER_START);
  boost::system::error_code ec;
  headset->non_blocking(true, ec);
  for (;;) {
    std::array<unsigned char, 4> head{};
    const bool got_head = co_await read_full(*headset, asio::buffer(head));
    if (!got_head) break;
    const auto announced = quest_frame_length(head);
    if (!announced) break;
    const std::uint32_t length = *announced;
    if (buffer.size() < length) buffer.resize(length);
    const bool got_body = co_await read_full(*headset, asio::buffer(buffer.data(), length));
    if (!got_body) break;
    // Valid text (the usual case) is sent from the buffer as it is; only an
    // invalid frame is copied with its bad sequences replaced.
    const std::string_view payload(buffer.data(), length);
    bool sent = false;
    if (http::utf8_valid(payload)) {
      sent = co_await ws->send_text_view(payload);
    } else {
      sent = co_await ws->send_text(http::utf8_lossy(payload));
    }
    if (!sent) break;
  }
  co_await ws->close();
}

// Sends the session's Lovense messages to the web app, in queue order, until
// the queue is closed. Each wake-up takes everything queued meanwhile (up to a
// batch limit) and hands it to the network in one write, so that the sender
// keeps up with any number of games. A batch that cannot be sent is dropped
// and the queue is closed, so that later messages go to the poll queue instead.
asio::awaitable<void> lovense_sender(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<LovenseQueue> queue) {
  std::vector<std::string> batch;
  while (auto message = co_await queue->pop()) {
    batch.clear();
    batch.push_back(std::move(*message));
    queue->take(batch, LOVENSE_BATCH_MAX);
    bool sent = false;
    if (batch.size() == 1) {
      sent = co_await ws->send_text(std::move(batch.front()));
    } else {
      sent = co_await ws->send_texts(std::move(batch));
    }
    if (!sent) {
      queue->close_and_clear();
      break;
    }
  }
}

// Web app messages to the headset as frames, with the Lovense sender beside it.
asio::awaitable<void> web_app_to_headset(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<tcp::socket> headset,
                                         std::shared_ptr<LovenseQueue> queue) {
  auto ex = ws->executor();
  auto sender_done = std::make_shared<EndSignal>(ex, 1);
  start_task(ex, lovense_sender(ws, queue), "quest lovense sender", sender_done);

  // Runs however the reader ends, an internal failure included: no further
  // Lovense messages are taken, and the headset sees the end of the stream.
  struct Finish {
    std::shared_ptr<LovenseQueue> queue;
    std::shared_ptr<tcp::socket> headset;
    ~Finish() {
      queue->close_and_clear();
      boost::system::error_code ignored;
      headset->shutdown(tcp::socket::shutdown_send, ignored);
    }
  };
  {
    Finish finish{queue, headset};
    for (;;) {
      auto message = co_await ws->receive();
      if (!message || message->kind == http::WebSocket::Kind::Close) break;
      // The WebSocket layer caps messages at 64 MiB, so the length fits.
      const auto length = static_cast<std::uint32_t>(message->data.size());
      const std::array<unsigned char, 4> head{
          static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>((length >> 8) & 0xFF),
          static_cast<unsigned char>((length >> 16) & 0xFF), static_cast<unsigned char>((length >> 24) & 0xFF)};
      const std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(message->data)};
      auto [ec, n] = co_await asio::async_write(*headset, frame, tuple_awaitable);
      if (ec) break;
    }
  }
  co_await sender_done->async_receive(tuple_awaitable);
}

// ---- the scan ------------------------------------------------------------

// One probe: the address when a TCP connection succeeds within the limit.
asio::awaitable<std::optional<std::string>> probe(tcp::endpoint ep) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer limit(ex, PROBE_LIMIT);
  auto first = co_await (socket.async_connect(ep, tuple_awaitable) || limit.async_wait(tuple_awaitable));
  if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return std::nullopt;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return ep.address().to_string();
}

// Results of all probes of one scan, in host order.
struct ScanState {
  explicit ScanState(const asio::any_io_executor& ex, std::size_t n) : done(n), found(n), wake(ex, n) {}
  std::mutex mutex;
  std::vector<bool> done;
  std::vector<std::optional<std::string>> found;
  // One signal per finished probe; the buffer holds them all, so none is lost.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

asio::awaitable<std::optional<std::string>> scan_subnet(const asio::ip::address_v4& local) {
  const auto bytes = local.to_bytes();
  std::vector<asio::ip::address_v4> hosts;
  for (unsigned e = 1; e <= 254; ++e) {
    if (e == bytes[3]) continue;
    auto host = bytes;
    host[3] = static_cast<unsigned char>(e);
    hosts.emplace_back(host);
  }
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ScanState>(ex, hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    asio::co_spawn(asio::make_strand(runtime::io()), probe(tcp::endpoint(hosts[i], QUEST_PORT)),
                   [state, i](std::exception_ptr, std::optional<std::string> result) {
                     {
                       std::lock_guard lock(state->mutex);
                       state->done[i] = true;
                       state->found[i] = std::move(result);
                     }
                     state->wake.try_send(boost::system::error_code{});
                   });
  }
  // In ascending order: the lowest answering host wins. Probes not yet
  // awaited finish on their own; their results are dropped with the state.
  std::size_t next = 0;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      while (next < hosts.size() && state->done[next]) {
        if (state->found[next]) co_return state->found[next];
        ++next;
      }
      if (next == hosts.size()) co_return std::nullopt;
    }
    co_await state->wake.async_receive(tuple_awaitable);
  }
}

}  // namespace

// ---- public --------------------------------------------------------------

std::optional<std::uint32_t> quest_frame_length(const std::array<unsigned char, 4>& head) {
  const std::uint32_t length = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                               (static_cast<std::uint32_t>(head[2]) << 16) |
                               (static_cast<std::uint32_t>(head[3]) << 24);
  if (length == 0 || length > QUEST_FRAME_MAX) return std::nullopt;
  return length;
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_text::snippet(*value) + ")" : "None";
}

std::optional<std::string> quest_target_ip(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  for (auto part : http::split(*query, '&'))
    if (part.starts_with("ip=")) return urlencoding_decode(part.substr(3));
  return std::nullopt;
}

std::string bridge_html_page() {
  std::string origin = app::WEB_APP_ORIGIN;
  std::string host = origin;
  if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  return "<!doctype html><html><body><h2>Quillamore Helper</h2><p>Running on port " +
         std::to_string(app::BRIDGE_PORT) + ". v" + app::VERSION +
         ".</p><p>This is a local bridge for the Quillamore web app. Visit <a href=\"" + origin + "\">" + host +
         "</a> in your browser.</p></body></html>";
}

asio::awaitable<void> handle_quest_ws(std::shared_ptr<http::WebSocket> ws, std::optional<std::string> ip) {
  if (!ip) {
    logger::write_line("[ws] WS open without ?ip=, closing");
    ws->drop();
    co_return;
  }
  const std::string target = debug_text::snippet(*ip) + ":" + std::to_string(QUEST_PORT);
  logger::write_line("[ws] connecting to Quest at " + target);

  auto ex = ws->executor();
  auto headset = std::make_shared<tcp::socket>(ex);
  const std::string error = co_await connect_to(*headset, *ip, QUEST_PORT);
  if (!error.empty()) {
    logger::write_line("[ws] could not reach Quest at " + target + ": " + error);
    ws->drop();
    co_return;
  }
  logger::write_line("[ws] Quest TCP connected");

  auto queue = std::make_shared<LovenseQueue>(ex, LOVENSE_GATHER, LOVENSE_QUEUE_BYTES);
  register_active_ws(queue);
  logger::write_line("[ws] session registered as ACTIVE_WS, Lovense commands will be forwarded live");

  auto ended = std::make_shared<EndSignal>(ex, 2);
  start_task(ex, headset_to_web_app(ws, headset), "quest headset to web app", ended);
  start_task(ex, web_app_to_headset(ws, headset, queue), "quest web app to headset", ended);
  for (int i = 0; i < 2; ++i) {
    auto [ec, failed] = co_await ended->async_receive(tuple_awaitable);
    if (ec || failed) break;  // an internal failure: the other direction runs on by itself
  }

  // Only this session's own registration is cleared: a newer session keeps the
  // Lovense road while it is open.
  clear_active_ws(queue);
  logger::write_line("[ws] WS session closed, ACTIVE_WS cleared");
}

asio::awaitable<http::Response> ws_or_html(http::Request& request) {
  if (http::check_websocket_handshake(request)) co_return http::Response::html(200, bridge_html_page());
  auto ip = quest_target_ip(request.query);
  logger::write_line("[ws] upgrade from " + request.peer.to_string() + ", target Quest IP: " + debug_option(ip));
  co_return http::websocket_upgrade([ip = std::move(ip)](std::shared_ptr<http::WebSocket> ws) -> asio::awaitable<void> {
    co_await handle_quest_ws(std::move(ws), ip);
  });
}

asio::awaitable<http::Response> scan_quest(http::Request&) {
  std::optional<std::string> found;
  if (auto local = platform::local_ipv4()) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(*local, ec);
    if (!ec) found = co_await scan_subnet(address);
  }
  nlohmann::json reply = {{"ip", nullptr}};
  if (found) reply["ip"] = *found;
  co_return http::Response::json(200, reply);
}

}  // namespace proxy
