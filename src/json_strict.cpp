#include "json_strict.hpp"

#include <set>
#include <vector>

namespace json_strict {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM reader, remembering the keys of
// every open object so that a second occurrence can be refused.
class Builder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;
  bool duplicate = false;
  bool syntax = false;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    json* slot = place(json::object());
    stack_.push_back({slot, {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& frame = stack_.back();
    // Only the document's own keys count; values nested inside are read as they come.
    if (stack_.size() == 1 && !frame.keys.insert(k).second) {
      duplicate = true;
      error = "duplicate field `" + k + "`";
      return false;
    }
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* slot = place(json::array());
    stack_.push_back({slot, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax = true;
    error = ex.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; drop it.
    if (auto pos = error.find("] "); pos != std::string::npos && error.rfind("[json.exception", 0) == 0)
      error = error.substr(pos + 2);
    return false;
  }

 private:
  struct Frame {
    json* value;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack_;
  std::string pending_key_;

  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back().value;
    if (parent.is_object()) {
      json& slot = parent[pending_key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
};

}  // namespace

Result parse(std::string_view text, Options options) {
  Builder b;
  bool ok = json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                            /*strict=*/!options.allow_trailing);
  Result r;
  if (ok) {
    r.value = std::move(b.root);
    return r;
  }
  r.duplicate_key = b.duplicate;
  r.error = b.error.empty() ? "invalid JSON" : b.error;
  return r;
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

}  // namespace json_strict
