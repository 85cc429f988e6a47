#pragma once
// A JSON reader that refuses a key given twice in the top-level object and,
// unless asked not to, anything after the first complete value.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace json_strict {

struct Options {
  // Accept bytes after the first complete value (they are not examined).
  bool allow_trailing = false;
};

struct Result {
  std::optional<nlohmann::json> value;
  // Why parsing failed: a syntax fault, an early end, or a key given twice.
  std::string error;
  // True when the failure is a key given twice (well-formed JSON, wrong shape).
  bool duplicate_key = false;
};

Result parse(std::string_view text, Options options = {});

// The JSON type name used in fault descriptions ("a string", "a boolean", ...).
std::string describe(const nlohmann::json& v);

}  // namespace json_strict
