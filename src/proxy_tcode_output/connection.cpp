// Connect, write and disconnect of serial TCode devices.
#include "proxy_tcode_output/connection.hpp"

#include "debug_text.hpp"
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

std::optional<std::string> path_refusal(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "the port path holds a NUL character, which no device path can";
  return std::nullopt;
}

ConnectOutcome connect_blocking(const std::string& path) {
  if (auto refusal = path_refusal(path)) return {.error = *refusal};
  // A connected path answers from the registry without touching the port.
  if (auto info = open_port_info(path)) return {.ok = true, .info = *info};
  std::lock_guard gate(SERIAL_GATE());
  if (auto info = open_port_info(path)) return {.ok = true, .info = *info};

  auto opened = platform::SerialPort::open(path, BAUD, PORT_TIMEOUT);
  if (!opened.port) return {.error = "open failed: " + opened.error.text};
  auto& port = *opened.port;
  (void)port.set_timeout(IDENTIFY_READ_TIMEOUT);
  auto window_end = std::chrono::steady_clock::now() + identify_timings().identify_window;
  auto answer = identify_repeatedly(port, window_end);
  (void)port.set_timeout(identify_timings().write_timeout);
  std::string text = http::utf8_lossy(answer.bytes);
  // Without a marker the port closes again when `opened` goes, before the gate.
  if (!has_identify_marker(text)) return {.error = not_tcode_error(text)};

  std::string line = identify_line(text, 1);
  // Not registered yet, so no one else writes to it.
  auto handle = std::make_shared<PortHandle>(std::move(opened.port));
  for (auto command : HOME_COMMANDS) (void)send_line(*handle, command);
  {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    open.ports.try_emplace(path, OpenPort{.port = path, .info = line, .handle = std::move(handle)});
  }
  clear_probe_cache();
  return {.ok = true, .info = line};
}

std::optional<platform::SerialError> send_line(PortHandle& handle, std::string_view bytes) {
  auto& port = *handle.port;
  std::optional<platform::SerialError> error;
  if (handle.cut) error = port.write_all("\n");
  if (!error) error = port.write_all(bytes);
  if (!error) error = port.flush();
  handle.cut = error.has_value();
  if (error) port.discard_output();
  return error;
}

WriteOutcome write_blocking(const std::string& device_id, PortHandle& handle, std::string_view bytes) {
  auto error = send_line(handle, bytes);
  std::unique_ptr<platform::SerialPort> given_up;  // closed after the lock
  auto& open = OPEN_PORTS();
  std::lock_guard lock(open.mutex);
  auto it = open.ports.find(device_id);
  const bool registered = it != open.ports.end() && it->second.handle.get() == &handle;
  if (!error) {
    if (registered) it->second.write_failures = 0;
    return {.ok = true};
  }
  WriteOutcome outcome{.error = "write failed: " + error->text};
  if (!registered) return outcome;
  outcome.drop = ++it->second.write_failures >= DROP_AFTER_FAILURES;
  if (outcome.drop) {
    given_up = std::move(handle.port);
    open.ports.erase(it);
  }
  return outcome;
}

void disconnect_blocking(const std::string& device_id, const std::shared_ptr<PortHandle>& handle) {
  std::lock_guard gate(SERIAL_GATE());
  {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    auto it = open.ports.find(device_id);
    if (it == open.ports.end() || it->second.handle != handle) return;
    open.ports.erase(it);
  }
  (void)send_line(*handle, PARK_COMMANDS);
  handle->port.reset();  // closed: the writes still waiting find the path gone
  logger::write_line("[tcode-out] disconnected " + debug_text::snippet(device_id));
}

}  // namespace proxy_tcode_output
