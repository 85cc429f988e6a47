// Connect, write and disconnect of serial TCode devices.
#include "proxy_tcode_output/connection.hpp"

#include "http/extract.hpp"
#include "logger.hpp"
#include "proxy_tcode_output/identify.hpp"
#include "proxy_tcode_output/registry.hpp"
#include "proxy_tcode_output/scan.hpp"

namespace proxy_tcode_output {
namespace {

// Linear axis to the middle within 400 ms, vibration off: once after a connect.
constexpr std::string_view HOME_COMMANDS[] = {"L0500I400\n", "V000\n"};
// Linear axis to the middle, vibration off: in one write at a disconnect.
constexpr std::string_view PARK_COMMANDS = "L0500\nV000\n";

}  // namespace

// The field is dereferenced only after the record reports ok, so a body that fails the check
// yields the reader's error and no value. The other body readers below follow the same order.
RecordRead<ConnectBody> read_connect_body(const nlohmann::json& body) {
  http::RecordReader record(body, "struct ConnectBody", {"port"});
  auto port = record.string("port");
  if (!record.ok()) return {.error = record.error()};
  return {.value = ConnectBody{*port}};
}

RecordRead<DisconnectBody> read_disconnect_body(const nlohmann::json& body) {
  http::RecordReader record(body, "struct DisconnectBody", {"deviceId"});
  auto id = record.string("deviceId");
  if (!record.ok()) return {.error = record.error()};
  return {.value = DisconnectBody{*id}};
}

RecordRead<WriteBody> read_write_body(const nlohmann::json& body) {
  http::RecordReader record(body, "struct WriteBody", {"deviceId", "command"});
  auto id = record.string("deviceId");
  auto command = record.string("command");
  if (!record.ok()) return {.error = record.error()};
  return {.value = WriteBody{*id, *command}};
}

// Builds the same WriteBody as the JSON reader, but the command arrives under the key "cmd"
// instead of "command".
RecordRead<WriteBody> read_write_query(const std::optional<std::string>& query) {
  http::QueryRecord record(query, {{"deviceId"}, {"cmd"}});
  if (!record.ok()) return {.error = record.error()};
  return {.value = WriteBody{*record.get("deviceId"), *record.get("cmd")}};
}

// The value of "fresh" is passed on as an optional without being dereferenced, since the key may
// be absent.
RecordRead<PortsQuery> read_ports_query(const std::optional<std::string>& query) {
  http::QueryRecord record(query, {{"fresh", false}});
  if (!record.ok()) return {.error = record.error()};
  return {.value = PortsQuery{record.get("fresh")}};
}

// Matches exactly and by case: "1" and "true" count, while "TRUE", "yes" or an absent value do
// not.
bool fresh_requested(const PortsQuery& query) { return query.fresh == "1" || query.fresh == "true"; }

// Ends the command with exactly one added newline when it lacks one: "L0500" becomes "L0500\n",
// "L0500\n" stays as it is, and an empty command becomes a lone "\n".
std::string command_line(std::string command) {
  if (command.empty() || command.back() != '\n') command.push_back('\n');
  return command;
}

ConnectOutcome connect_blocking(const std::string& path) {
  // A connected path answers from the registry without touching the port.
  if (auto info = open_port_info(path)) return {.ok = true, .info = *info};
  std::lock_guard gate(SERIAL_GATE());
  // Another connect may have opened this path while this call waited for the gate, so the registry
  // is asked again before the port is opened.
  if (auto info = open_port_info(path)) return {.ok = true, .info = *info};

  auto opened = platform::SerialPort::open(path, BAUD, PORT_TIMEOUT);
  if (!opened.port) return {.error = "open failed: " + opened.error.text};
  auto& port = *opened.port;
  (void)port.set_timeout(IDENTIFY_READ_TIMEOUT);
  auto window_end = std::chrono::steady_clock::now() + identify_timings().identify_window;
  auto answer = identify_repeatedly(port, window_end);
  (void)port.set_timeout(PORT_TIMEOUT);
  std::string text = http::utf8_lossy(answer.bytes);
  // Without a marker the port closes again when `opened` goes, before the gate.
  if (!has_identify_marker(text)) return {.error = not_tcode_error(text)};

  std::string line = identify_line(text, 1);
  // Sent before the port enters the registry, so no write_blocking call can slip in ahead of them.
  // Their results are ignored: a failed homing does not fail the connect.
  for (auto command : HOME_COMMANDS) {
    (void)port.write_all(command);
    (void)port.flush();
  }
  {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    open.ports.try_emplace(path, OpenPort{.port = path, .info = line, .handle = std::move(opened.port)});
  }
  clear_probe_cache();
  return {.ok = true, .info = line};
}

// Takes the registry lock but not the gate, and holds it through write and flush, so a disconnect
// cannot close the handle midway.
WriteOutcome write_blocking(const std::string& device_id, const std::string& bytes) {
  auto& open = OPEN_PORTS();
  std::lock_guard lock(open.mutex);
  auto it = open.ports.find(device_id);
  if (it == open.ports.end()) return {.error = "no such deviceId"};
  OpenPort& entry = it->second;
  auto error = entry.handle->write_all(bytes);
  if (!error) error = entry.handle->flush();
  if (!error) {
    // A success resets the count, so only failures in a row lead to a drop.
    entry.write_failures = 0;
    return {.ok = true};
  }
  ++entry.write_failures;
  // The entry stays registered here; drop only tells the caller that the limit is reached.
  return {.error = "write failed: " + error->text, .drop = entry.write_failures >= DROP_AFTER_FAILURES};
}

void disconnect_blocking(const std::string& device_id) {
  // Gate first, then registry lock, the same order as in connect_blocking; reversing it in one
  // place could deadlock.
  std::lock_guard gate(SERIAL_GATE());
  {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    auto it = open.ports.find(device_id);
    if (it == open.ports.end()) return;
    (void)it->second.handle->write_all(PARK_COMMANDS);
    (void)it->second.handle->flush();
    open.ports.erase(it);  // closes the port
  }
  logger::write_line("[tcode-out] disconnected " + device_id);
}

}  // namespace proxy_tcode_output
