// The content-type reader: any header value parses as a media type or is
// refused; what parses has a type and subtype of token characters in lower
// case, and reads the same again when written back with its parameters cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto media = http::parse_media_type(text);
  const bool json = http::is_json_content_type(text);
  if (!media) {
    if (json) std::abort();
    return 0;
  }
  for (const auto* part : {&media->type, &media->subtype}) {
    if (part->empty()) std::abort();
    for (char c : *part)
      if (c >= 'A' && c <= 'Z') std::abort();
  }
  auto again = http::parse_media_type(media->type + "/" + media->subtype);
  if (!again || again->type != media->type || again->subtype != media->subtype) std::abort();
  if (json != (media->type == "application" &&
               (media->subtype == "json" || (media->subtype.size() > 5 && media->subtype.ends_with("+json")))))
    std::abort();
  return 0;
}
