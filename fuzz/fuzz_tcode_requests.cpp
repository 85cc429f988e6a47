// The serial routes' request readers: the query of GET "/tcode/ports" and
// GET "/tcode/write", and the JSON bodies of connect, disconnect and write.
// What reads must read back the same once written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_strict.hpp"
#include "proxy_tcode_output/connection.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Escapes every byte, letters included, so that "&", "=" or "%" inside a value cannot split or
// alter the rebuilt query: "a&" becomes "%61%26". The unsigned char keeps both table indexes
// within 0..15 for bytes above 0x7F.
std::string percent_encode(std::string_view s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

// A newline is added only where the command lacks one: "L050" grows from 4 bytes to 5, while
// "L050\n" stays at 5. An empty command becomes a lone newline.
void check_command(const std::string& command) {
  std::string line = proxy_tcode_output::command_line(command);
  check(!line.empty() && line.back() == '\n');
  check(line.starts_with(command));
  check(line.size() == command.size() + (command.ends_with('\n') ? 0 : 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proxy_tcode_output;
  // Built with an explicit size, so NUL bytes in the input are kept.
  std::string input(reinterpret_cast<const char*>(data), size);

  // As a query.
  auto query = read_write_query(input);
  if (query.value) {
    check(query.error.empty());
    check_command(query.value->command);
    auto again = read_write_query("deviceId=" + percent_encode(query.value->device_id) +
                                  "&cmd=" + percent_encode(query.value->command));
    check(again.value && again.value->device_id == query.value->device_id &&
          again.value->command == query.value->command);
  } else {
    check(!query.error.empty());
  }
  auto ports = read_ports_query(input);
  // Exactly one of the two holds: a value with an empty error, or no value and a reason.
  check(ports.value.has_value() == ports.error.empty());
  if (ports.value && fresh_requested(*ports.value)) check(*ports.value->fresh == "1" || *ports.value->fresh == "true");

  // As a body.
  auto parsed = json_strict::parse(input, {.allow_trailing = true});
  // Input that is no JSON ends here, after the query checks have already run on the same bytes.
  if (!parsed.value) return 0;
  const auto& body = *parsed.value;
  if (auto connect = read_connect_body(body); connect.value) {
    // The braces build an object with one key, so the port is read back by name.
    auto again = read_connect_body({{"port", connect.value->port}});
    check(again.value && again.value->port == connect.value->port);
  }
  if (auto disconnect = read_disconnect_body(body); disconnect.value) {
    // Here the id goes back as a one-element array, so the positional form must yield the same
    // device as the body first read.
    auto again = read_disconnect_body(nlohmann::json::array({disconnect.value->device_id}));
    check(again.value && again.value->device_id == disconnect.value->device_id);
  }
  if (auto write = read_write_body(body); write.value) {
    check_command(write.value->command);
    // Two key and value pairs in braces become an object, not an array of arrays.
    auto again = read_write_body({{"deviceId", write.value->device_id}, {"command", write.value->command}});
    check(again.value && again.value->device_id == write.value->device_id &&
          again.value->command == write.value->command);
  } else {
    check(!write.error.empty());
  }
  return 0;
}
