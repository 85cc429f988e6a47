// The JSON reader of every request body: any bytes parse or are refused with a
// description, never crash or throw. What parses strictly holds no NUL and no
// leading byte-order mark, prints and reads back the same, and parses the
// same when trailing bytes are allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = json_strict::parse(text);
  auto lenient = json_strict::parse(text, {.allow_trailing = true});
  auto last_wins = json_strict::parse(text, {.allow_duplicate_keys = true});
  for (const auto* r : {&strict, &lenient, &last_wins})
    if (!r->value && r->error.empty()) std::abort();
  if (!strict.value) return 0;
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) std::abort();
  if (!lenient.value || *lenient.value != *strict.value) std::abort();
  if (!last_wins.value || *last_wins.value != *strict.value) std::abort();
  auto again = json_strict::parse(strict.value->dump());
  if (!again.value || *again.value != *strict.value) std::abort();
  return 0;
}
