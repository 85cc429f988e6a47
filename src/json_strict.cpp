#include "json_strict.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace json_strict {
namespace {

using nlohmann::json;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the description follows.
std::string description(const nlohmann::detail::exception& ex) {
  std::string text = ex.what();
  if (auto pos = text.find("] "); pos != std::string::npos && text.rfind("[json.exception", 0) == 0)
    text = text.substr(pos + 2);
  return text;
}

// "parse error at line L, column C: syntax error - {what}" for the byte at offset.
std::string fault_at(std::string_view text, std::size_t offset, std::string_view what) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1) +
         ": syntax error - " + std::string(what);
}

// Passes every event on to the reader and keeps the description of a syntax
// fault, noting whether it lies at the end of the text it was given.
class Relay : public nlohmann::json_sax<json> {
 public:
  Relay(nlohmann::json_sax<json>& inner, std::size_t end) : inner_(inner), end_(end) {}

  std::string fault;
  bool fault_at_end = false;

  bool null() override { return inner_.null(); }
  bool boolean(bool v) override { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return inner_.number_float(v, s); }
  bool string(string_t& v) override { return inner_.string(v); }
  bool binary(binary_t& v) override { return inner_.binary(v); }
  bool start_object(std::size_t n) override { return inner_.start_object(n); }
  bool key(string_t& k) override { return inner_.key(k); }
  bool end_object() override { return inner_.end_object(); }
  bool start_array(std::size_t n) override { return inner_.start_array(n); }
  bool end_array() override { return inner_.end_array(); }
  bool parse_error(std::size_t position, const std::string& last, const nlohmann::detail::exception& ex) override {
    // The lexer counts the read that met the end as one more character.
    fault_at_end = position > end_;
    fault = description(ex);
    inner_.parse_error(position, last, ex);
    return false;  // a fault is never a success, whatever the reader answers
  }

 private:
  nlohmann::json_sax<json>& inner_;
  std::size_t end_;
};

// Builds the document like nlohmann's own DOM reader, remembering the keys of
// the top-level object (or of every object) so that a second occurrence can be
// refused.
class Builder : public nlohmann::json_sax<json> {
 public:
  Builder(bool refuse_duplicates, bool every_depth)
      : refuse_duplicates_(refuse_duplicates), every_depth_(every_depth) {}

  json root;
  std::string error;
  bool duplicate = false;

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
    // Unless asked otherwise, only the document's own keys count; values nested
    // inside are read as they come.
    if (refuse_duplicates_ && (every_depth_ || stack_.size() == 1) && !frame.keys.insert(k).second) {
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    json* value;
    std::set<std::string> keys;
  };
  bool refuse_duplicates_;
  bool every_depth_;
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

bool sax_parse(std::string_view text, nlohmann::json_sax<json>& sax, bool allow_trailing, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (text.starts_with(BYTE_ORDER_MARK)) return fail(fault_at(text, 0, "unexpected byte-order mark"));
  // nlohmann stops at a NUL as if the text ended there, so it reads only the
  // text before it; the NUL itself is then judged here.
  const std::size_t nul = text.find('\0');
  const std::string_view head = text.substr(0, nul);
  Relay relay(sax, head.size());
  const bool ok = json::sax_parse(head.begin(), head.end(), &relay, json::input_format_t::json, !allow_trailing);
  if (nul != std::string_view::npos && ((ok && !allow_trailing) || (!ok && relay.fault_at_end)))
    return fail(fault_at(text, nul, "unexpected NUL byte"));
  if (!ok && !relay.fault.empty()) return fail(relay.fault);
  return ok;
}

Result parse(std::string_view text, Options options) {
  Builder b(!options.allow_duplicate_keys, options.unique_keys_at_every_depth);
  std::string fault;
  Result r;
  if (sax_parse(text, b, options.allow_trailing, &fault)) {
    r.value = std::move(b.root);
    return r;
  }
  r.duplicate_key = b.duplicate;
  r.error = b.duplicate ? b.error : fault.empty() ? "invalid JSON" : fault;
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
