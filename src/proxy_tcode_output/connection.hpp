#pragma once
// Connecting, driving and releasing a TCode device, and the requests that ask for it.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial_port.hpp"

namespace proxy_tcode_output {

struct PortHandle;

struct ConnectBody {
  std::string port;
};
struct DisconnectBody {
  std::string device_id;
};
// Also what GET "/tcode/write" reads from its query ("deviceId", "cmd").
struct WriteBody {
  std::string device_id;
  std::string command;
};
struct PortsQuery {
  std::optional<std::string> fresh;
};

// A request read into its record, or the reader's reason why it does not fit.
template <class T>
struct RecordRead {
  std::optional<T> value{};
  std::string error{};
};
RecordRead<ConnectBody> read_connect_body(const nlohmann::json& body);
RecordRead<DisconnectBody> read_disconnect_body(const nlohmann::json& body);
RecordRead<WriteBody> read_write_body(const nlohmann::json& body);
RecordRead<WriteBody> read_write_query(const std::optional<std::string>& query);
RecordRead<PortsQuery> read_ports_query(const std::optional<std::string>& query);
// Whether "fresh" asks for a new scan: "1" or "true", exactly.
bool fresh_requested(const PortsQuery& query);

// The bytes sent for a command: ended by one line feed unless it already is.
std::string command_line(std::string command);

struct ConnectOutcome {
  bool ok = false;
  std::string info{};   // the identify line
  std::string error{};  // when not ok
};
// The refusal of a port path that no device could have; none for the others.
std::optional<std::string> path_refusal(const std::string& path);

// Opens, identifies and registers a port (or answers from the registry).
// Blocking: runs on the blocking pool only.
ConnectOutcome connect_blocking(const std::string& path);

// Writes bytes and waits until they have left, for the holder of the port's
// turn. After a failure the unsent bytes are dropped and the next write
// starts with a line feed, so that no command is joined to a cut one. Blocking.
std::optional<platform::SerialError> send_line(PortHandle& handle, std::string_view bytes);

inline constexpr std::string_view NO_SUCH_DEVICE = "no such deviceId";

struct WriteOutcome {
  bool ok = false;
  std::string error{};
  bool drop = false;  // the third failure in a row: the port was given up
};
// Writes one command line to a connected port, for the holder of its turn,
// and counts the result: the third failure in a row removes and closes the
// port in the same step, so that the writes waiting behind it find it gone.
// Blocking.
WriteOutcome write_blocking(const std::string& device_id, PortHandle& handle, std::string_view bytes);

// Parks and releases a connected port, for the holder of its turn; nothing
// when the path is no longer connected through this handle. Blocking.
void disconnect_blocking(const std::string& device_id, const std::shared_ptr<PortHandle>& handle);

}  // namespace proxy_tcode_output
