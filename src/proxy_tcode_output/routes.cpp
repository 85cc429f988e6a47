// The bridge's serial routes. Every serial operation runs as a job on the
// blocking pool; a job that fails inside is answered as the routes promise
// (an empty list, "connect task panicked", "write task panicked").
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <utility>

#include "http/extract.hpp"
#include "logger.hpp"
#include "platform/runtime.hpp"
#include "proxy_tcode_output/connection.hpp"
#include "proxy_tcode_output/handlers.hpp"
#include "proxy_tcode_output/registry.hpp"
#include "proxy_tcode_output/scan.hpp"

namespace proxy_tcode_output {
namespace {

using boost::asio::awaitable;

// Scans, connects and disconnects take turns here before their job goes to the
// blocking pool, so that a request waiting for its turn holds no pool thread:
// however many of them queue up, serial writes and name lookups keep theirs.
// (The jobs still take SERIAL_GATE, which no one then waits for.)
using TurnTokens = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

TurnTokens& turn_tokens() {
  static auto* tokens = [] {
    auto* t = new TurnTokens(runtime::io().get_executor(), 1);  // lives until the process ends
    t->try_send(boost::system::error_code{});
    return t;
  }();
  return *tokens;
}

class SerialTurn {
 public:
  SerialTurn() = default;
  SerialTurn(SerialTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SerialTurn& operator=(SerialTurn&&) = delete;
  ~SerialTurn() {
    if (held_) turn_tokens().try_send(boost::system::error_code{});
  }
  static awaitable<SerialTurn> wait() {
    co_await turn_tokens().async_receive(boost::asio::use_awaitable);
    SerialTurn turn;
    turn.held_ = true;
    co_return turn;
  }

 private:
  bool held_ = false;
};

http::Response failure(int status, const std::string& error) {
  return http::Response::json(status, {{"error", error}, {"ok", false}});
}

http::Response ok() { return http::Response::json(200, {{"ok", true}}); }

// The cached list while it is young enough.
std::optional<std::vector<TCodeDevice>> cached_devices() {
  auto& cache = PROBE_CACHE();
  std::lock_guard lock(cache.mutex);
  if (!cache.value) return std::nullopt;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(platform::mono_now() - cache.value->taken_at);
  if (age.count() > PROBE_CACHE_MAX_AGE_S) return std::nullopt;
  return cache.value->devices;
}

// Gives up a port after its third failed write in a row. A port that was
// reconnected, or written successfully, since that failure stays.
awaitable<void> drop_port(const std::string& device_id) {
  std::unique_ptr<platform::SerialPort> given_up;
  {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    auto it = open.ports.find(device_id);
    if (it != open.ports.end() && it->second.write_failures >= DROP_AFTER_FAILURES) {
      given_up = std::move(it->second.handle);
      open.ports.erase(it);
    }
  }
  clear_probe_cache();
  if (given_up) {
    auto close = [port = std::move(given_up)]() mutable { port.reset(); };
    co_await runtime::run_blocking(close);
  }
}

awaitable<http::Response> write_command(const WriteBody& request) {
  std::string device_id = request.device_id;
  std::string bytes = command_line(request.command);
  auto job = [device_id, bytes] { return write_blocking(device_id, bytes); };
  WriteOutcome outcome;
  try {
    outcome = co_await runtime::run_blocking(job);
  } catch (...) {
    outcome = {.error = "write task panicked"};
  }
  if (outcome.ok) co_return ok();
  logger::write_line("[tcode-out] write error on " + device_id + ": " + outcome.error +
                     " (dropping port: " + (outcome.drop ? "true" : "false") + ")");
  if (outcome.drop) co_await drop_port(device_id);
  co_return failure(502, outcome.error);
}

}  // namespace

awaitable<http::Response> list_ports(http::Request& request) {
  auto query = read_ports_query(request.query);
  if (!query.value) co_return http::query_refusal(query.error);
  if (fresh_requested(*query.value)) clear_probe_cache();
  if (auto devices = cached_devices()) co_return http::Response::json(200, devices_json(*devices));

  auto job = [] { return enumerate_blocking(); };
  std::vector<TCodeDevice> devices;
  try {
    const SerialTurn turn = co_await SerialTurn::wait();
    devices = co_await runtime::run_blocking(job);
  } catch (...) {
    devices.clear();
  }
  {
    auto& cache = PROBE_CACHE();
    std::lock_guard lock(cache.mutex);
    cache.value = ProbeCache{.taken_at = platform::mono_now(), .devices = devices};
  }
  co_return http::Response::json(200, devices_json(devices));
}

awaitable<http::Response> connect_port(http::Request& request) {
  auto body = co_await http::json_body(request);
  if (!body) co_return std::move(*body.refusal);
  auto record = read_connect_body(*body.value);
  if (!record.value) co_return http::json_shape_refusal(record.error);
  std::string path = record.value->port;
  auto job = [path] { return connect_blocking(path); };
  ConnectOutcome outcome;
  try {
    // A connected path is answered from the registry without waiting its turn.
    auto known = [path] { return open_port_info(path); };
    const std::optional<std::string> info = co_await runtime::run_blocking(known);
    if (info) {
      outcome = {.ok = true, .info = *info};
    } else {
      const SerialTurn turn = co_await SerialTurn::wait();
      outcome = co_await runtime::run_blocking(job);
    }
  } catch (...) {
    outcome = {.error = "connect task panicked"};
  }
  if (!outcome.ok) {
    logger::write_line("[tcode-out] connect failed: " + outcome.error);
    co_return failure(400, outcome.error);
  }
  logger::write_line("[tcode-out] connected to " + path + " (" + outcome.info + ")");
  co_return http::Response::json(200, {{"deviceId", path}, {"info", outcome.info}, {"ok", true}});
}

awaitable<http::Response> disconnect_port(http::Request& request) {
  auto body = co_await http::json_body(request);
  if (!body) co_return std::move(*body.refusal);
  auto record = read_disconnect_body(*body.value);
  if (!record.value) co_return http::json_shape_refusal(record.error);
  std::string device_id = record.value->device_id;
  auto job = [device_id] { disconnect_blocking(device_id); };
  try {
    const SerialTurn turn = co_await SerialTurn::wait();
    co_await runtime::run_blocking(job);
  } catch (...) {
    // Answered like any other disconnect.
  }
  clear_probe_cache();
  co_return ok();
}

awaitable<http::Response> write_port(http::Request& request) {
  auto body = co_await http::json_body(request);
  if (!body) co_return std::move(*body.refusal);
  auto record = read_write_body(*body.value);
  if (!record.value) co_return http::json_shape_refusal(record.error);
  co_return co_await write_command(*record.value);
}

awaitable<http::Response> write_port_query(http::Request& request) {
  auto record = read_write_query(request.query);
  if (!record.value) co_return http::query_refusal(record.error);
  co_return co_await write_command(*record.value);
}

}  // namespace proxy_tcode_output
