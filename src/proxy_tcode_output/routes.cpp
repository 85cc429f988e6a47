// The bridge's serial routes. Every serial operation runs as a job on the
// blocking pool; a job that fails inside is answered as the routes promise
// (an empty list, "connect task panicked", "write task panicked").
#include <utility>

#include "debug_text.hpp"
#include "http/extract.hpp"
#include "logger.hpp"
#include "platform/runtime.hpp"
#include "proxy_tcode_output/connection.hpp"
#include "proxy_tcode_output/handlers.hpp"
#include "proxy_tcode_output/identify.hpp"
#include "proxy_tcode_output/registry.hpp"
#include "proxy_tcode_output/scan.hpp"
#include "proxy_tcode_output/turn.hpp"

namespace proxy_tcode_output {
namespace {

using boost::asio::awaitable;

// How much of a deviceId a log line shows.
constexpr std::size_t SHOWN_ID_CHARS = 80;

// Scans, connects and disconnects take turns here before their job goes to the
// blocking pool, so that a request waiting for its turn holds no pool thread:
// however many of them queue up, serial writes and name lookups keep theirs.
// (The jobs still take SERIAL_GATE, which no one then waits for.)
Turn& serial_turn() {
  static auto* turn = new Turn();  // lives until the process ends
  return *turn;
}

// The caller picks the status: 400 for a refused connect, 502 for a failed write.
http::Response failure(int status, const std::string& error) {
  return http::Response::json(status, {{"error", error}, {"ok", false}});
}

http::Response ok() { return http::Response::json(200, {{"ok", true}}); }

// The cached list while it is young enough.
std::optional<std::vector<TCodeDevice>> cached_devices() {
  auto& cache = PROBE_CACHE();
  std::lock_guard lock(cache.mutex);
  if (!cache.value) return std::nullopt;
  // The cast drops fractions: a list 7.9 seconds old counts as 7 and is still served, one of 8.0
  // is not.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(platform::mono_now() - cache.value->taken_at);
  if (age.count() > PROBE_CACHE_MAX_AGE_S) return std::nullopt;
  return cache.value->devices;
}

// A write waits for its port's turn, so that it never waits for another
// port, and leaves the pool alone while it waits.
awaitable<WriteOutcome> write_in_turn(const std::string& device_id, const std::string& bytes) {
  auto handle = open_port_handle(device_id);
  if (!handle) co_return WriteOutcome{.error = std::string(NO_SUCH_DEVICE)};
  const Turn::Held turn = co_await handle->turn.take();
  // Given up or disconnected by the turn's earlier holder.
  if (!still_open(device_id, *handle)) co_return WriteOutcome{.error = std::string(NO_SUCH_DEVICE)};
  auto job = [device_id, handle, bytes] { return write_blocking(device_id, *handle, bytes); };
  co_return co_await runtime::run_blocking(job);
}

awaitable<http::Response> write_command(const WriteBody& request) {
  const std::string& device_id = request.device_id;
  const std::string bytes = command_line(request.command);
  WriteOutcome outcome;
  try {
    outcome = co_await write_in_turn(device_id, bytes);
  } catch (...) {
    outcome = {.error = "write task panicked"};
  }
  if (outcome.ok) co_return ok();
  logger::write_line("[tcode-out] write error on " + debug_text::quoted(first_chars(device_id, SHOWN_ID_CHARS)) +
                     ": " + outcome.error + " (dropping port: " + (outcome.drop ? "true" : "false") + ")");
  if (outcome.drop) clear_probe_cache();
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
    const Turn::Held turn = co_await serial_turn().take();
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
    if (auto refusal = path_refusal(path)) {
      outcome = {.error = *refusal};
    } else if (auto info = open_port_info(path)) {
      // A connected path is answered from the registry without waiting its turn.
      outcome = {.ok = true, .info = *info};
    } else {
      const Turn::Held turn = co_await serial_turn().take();
      outcome = co_await runtime::run_blocking(job);
    }
  } catch (...) {
    outcome = {.error = "connect task panicked"};
  }
  if (!outcome.ok) {
    logger::write_line("[tcode-out] connect failed: " + debug_text::shortened(outcome.error, debug_text::SNIPPET_CHARS));
    co_return failure(400, outcome.error);
  }
  logger::write_line("[tcode-out] connected to " + debug_text::snippet(path) + " (" + debug_text::snippet(outcome.info) + ")");
  co_return http::Response::json(200, {{"deviceId", path}, {"info", outcome.info}, {"ok", true}});
}

awaitable<http::Response> disconnect_port(http::Request& request) {
  auto body = co_await http::json_body(request);
  if (!body) co_return std::move(*body.refusal);
  auto record = read_disconnect_body(*body.value);
  if (!record.value) co_return http::json_shape_refusal(record.error);
  const std::string& device_id = record.value->device_id;
  try {
    // The port's turn first, so that the park commands follow the write under
    // way instead of cutting into it; then the turn of the serial jobs.
    if (auto handle = open_port_handle(device_id)) {
      const Turn::Held port_turn = co_await handle->turn.take();
      const Turn::Held turn = co_await serial_turn().take();
      auto job = [device_id, handle] { disconnect_blocking(device_id, handle); };
      co_await runtime::run_blocking(job);
    }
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
