// The request-target reader: any target is kept or, in absolute form, reduced
// to its path and query, which is always the tail of the target (behind a "/"
// when it has no path), begins with "/" and is reduced no further.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::string reduced = http::origin_form(target);
  if (reduced == target) return 0;
  if (!reduced.starts_with('/')) std::abort();
  const std::string_view tail = reduced.starts_with("/?") && !target.ends_with(reduced)
                                    ? std::string_view(reduced).substr(1)
                                    : std::string_view(reduced);
  if (reduced != "/" && !target.ends_with(tail)) std::abort();
  if (http::origin_form(reduced) != reduced) std::abort();
  return 0;
}
