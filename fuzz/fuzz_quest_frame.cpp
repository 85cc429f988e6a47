// The Quest frame reader: the input is the headset's byte stream, cut into
// frames as the bridge cuts it (a 4-byte little-endian length, then the
// payload). A head announcing no payload or more than the limit ends the
// stream; every frame's text for the web app is valid UTF-8, and a valid
// payload goes on unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/extract.hpp"
#include "proxy/quest.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (rest.size() >= 4) {
    std::array<unsigned char, 4> head;
    std::memcpy(head.data(), rest.data(), 4);
    rest.remove_prefix(4);
    const auto length = proxy::quest_frame_length(head);
    const std::uint32_t raw = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    check(length.has_value() == (raw >= 1 && raw <= proxy::QUEST_FRAME_MAX));
    if (!length) break;
    check(*length == raw);
    if (rest.size() < *length) break;
    const std::string_view payload = rest.substr(0, *length);
    rest.remove_prefix(*length);
    const std::string text = http::utf8_lossy(payload);
    check(!http::utf8_error(text));
    if (!http::utf8_error(payload)) check(text == payload);
    else check(text.find("\xEF\xBF\xBD") != std::string::npos);
  }
  return 0;
}
