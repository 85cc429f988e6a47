#pragma once
// Connecting, driving and releasing a TCode device, and the requests that ask for it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace proxy_tcode_output {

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
// Opens, identifies and registers a port (or answers from the registry).
// Blocking: runs on the blocking pool only.
ConnectOutcome connect_blocking(const std::string& path);

struct WriteOutcome {
  bool ok = false;
  std::string error{};
  bool drop = false;  // the third failure in a row: the port is to be given up
};
// Writes one command line to a connected port. Blocking.
WriteOutcome write_blocking(const std::string& device_id, const std::string& bytes);

// Parks and releases a connected port; nothing for another path. Blocking.
void disconnect_blocking(const std::string& device_id);

}  // namespace proxy_tcode_output
