// Queries read into typed records.
#include <algorithm>

#include "http/extract.hpp"

namespace http {

// Keys outside the field list are skipped, even when repeated. With a field a, "a=1&a=2" stops at
// the second pair with "duplicate field `a`", before the check for missing fields. An absent query
// still goes through that check.
QueryRecord::QueryRecord(const std::optional<std::string>& query, std::initializer_list<Field> fields) {
  auto known = [&fields](std::string_view key) {
    return std::any_of(fields.begin(), fields.end(), [key](const Field& f) { return f.name == key; });
  };
  if (query) {
    for (auto& [key, value] : form_pairs(*query)) {
      if (!known(key)) continue;
      if (values_.count(key)) {
        error_ = "duplicate field `" + key + "`";
        return;
      }
      values_.emplace(key, std::move(value));
    }
  }
  for (const auto& f : fields) {
    if (f.required && !values_.count(f.name)) {
      error_ = "missing field `" + std::string(f.name) + "`";
      return;
    }
  }
}

// A declared optional field that was not sent gives nothing.
std::optional<std::string> QueryRecord::get(std::string_view field) const {
  auto it = values_.find(field);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace http
