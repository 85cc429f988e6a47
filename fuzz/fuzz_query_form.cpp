// Query and form decoding: any query text decodes into one pair per non-empty
// "&" part, every key and value valid UTF-8, and encoding the pairs again
// decodes to the same pairs. The map keeps a repeated key's last value; a
// record refuses a repeated or a missing field; the bridge's own decoder of
// "token=" and "ip=" values gives valid UTF-8 or refuses a broken escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "http/extract.hpp"
#include "proxy/handlers.hpp"
#include "proxy/quest.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string form_encode(std::string_view s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') {
      out += '+';
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) { return !http::utf8_error(s).has_value(); }

// Whether every "%" with two bytes after it starts a valid escape.
bool escapes_well_formed(std::string_view raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i)
    if (raw[i] == '%') {
      if (http::hex_digit(raw[i + 1]) < 0 || http::hex_digit(raw[i + 2]) < 0) return false;
      i += 2;
    }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);

  const auto pairs = http::form_pairs(query);
  std::size_t parts = 0;
  for (auto part : http::split(query, '&'))
    if (!part.empty()) ++parts;
  check(pairs.size() == parts);
  std::string again;
  for (const auto& [k, v] : pairs) {
    check(valid_utf8(k) && valid_utf8(v));
    if (!again.empty()) again += '&';
    again += form_encode(k) + "=" + form_encode(v);
  }
  check(http::form_pairs(again) == pairs);

  // A key's last value is the first one met from the end.
  const auto map = http::form_map(query);
  std::map<std::string_view, std::string_view> last;
  for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) last.try_emplace(p->first, p->second);
  check(map.size() == last.size());
  for (const auto& [k, v] : map) {
    const auto found = last.find(k);
    check(found != last.end() && found->second == v);
  }

  const std::optional<std::string> raw(query);
  http::QueryRecord record(raw, {{"deviceId"}, {"cmd", false}});
  std::size_t device_ids = 0, cmds = 0;
  for (const auto& p : pairs) {
    device_ids += p.first == "deviceId";
    cmds += p.first == "cmd";
  }
  if (device_ids > 1 || cmds > 1) {
    check(!record.ok() && record.error().starts_with("duplicate field `"));
  } else if (device_ids == 0) {
    check(record.error() == "missing field `deviceId`");
  } else {
    check(record.ok() && record.get("deviceId") == map.at("deviceId"));
    check(record.get("cmd") == (cmds ? std::optional<std::string>(map.at("cmd")) : std::nullopt));
  }

  const auto decoded = proxy::urlencoding_decode(query);
  check(decoded.has_value() == escapes_well_formed(query));
  if (decoded) check(valid_utf8(*decoded) && decoded->size() <= 2 * query.size());
  if (auto ip = proxy::quest_target_ip(raw)) check(valid_utf8(*ip));
  return 0;
}
