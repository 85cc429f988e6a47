#pragma once
// The program's one JSON reader. It reads JSON as the standard defines it,
// where nlohmann's own entry points are lenient: a leading byte-order mark is
// refused (nlohmann skips it), and a NUL byte is a byte like any other, which
// JSON never allows outside a string or raw inside one (nlohmann takes it for
// the end of the text, so "{...}\0junk" would pass as one whole document).
// Unless asked not to, it also refuses anything after the first complete
// value and a key given twice in the top-level object (or, when asked, in any
// object).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace json_strict {

struct Options {
  // Accept bytes after the first complete value (they are not examined).
  bool allow_trailing = false;
  // A key given twice in the top-level object keeps its last value instead of
  // refusing the document.
  bool allow_duplicate_keys = false;
  // Refuse a key given twice in nested objects too, not only in the top-level one.
  bool unique_keys_at_every_depth = false;
};

struct Result {
  std::optional<nlohmann::json> value;
  // Why parsing failed: a syntax fault, an early end, or a key given twice.
  std::string error;
  // True when the failure is a key given twice (well-formed JSON, wrong shape).
  bool duplicate_key = false;
};

Result parse(std::string_view text, Options options = {});

// Feeds the text to a SAX reader under the same rules (duplicate keys are the
// reader's own business). False when the text is not JSON or the reader
// stopped; *error then holds the syntax fault, if there was one.
bool sax_parse(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax, bool allow_trailing,
               std::string* error = nullptr);

// The JSON type name used in fault descriptions ("a string", "a boolean", ...).
std::string describe(const nlohmann::json& v);

}  // namespace json_strict
