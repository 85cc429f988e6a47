#pragma once
// Typed readers of request bodies and queries. Each refuses with the fixed
// status and text that clients see, before the handler runs.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace http {

inline constexpr std::size_t BODY_LIMIT = 2 * MiB;  // JSON, text and byte bodies

// A body read into a value, or the refusal to answer instead.
template <class T>
struct Extracted {
  std::optional<T> value;
  std::optional<Response> refusal;
  explicit operator bool() const { return value.has_value(); }
};

// JSON body: "application/json" or "+json" content type (else 415), at most
// BODY_LIMIT bytes (else 413), well-formed (else 400). Bytes after the first
// complete value are not examined; a key given twice is refused with 422.
asio::awaitable<Extracted<nlohmann::json>> json_body(Request& request);
// Text body: at most BODY_LIMIT bytes (413), valid UTF-8 (400).
asio::awaitable<Extracted<std::string>> text_body(Request& request);
// Byte body: at most BODY_LIMIT bytes (413).
asio::awaitable<Extracted<std::string>> bytes_body(Request& request);

// 422 "Failed to deserialize the JSON body into the target type: {reason}"
Response json_shape_refusal(const std::string& reason);
// 400 "Failed to deserialize query string: {reason}"
Response query_refusal(const std::string& reason);

// A media type's type and subtype, in lower case; its parameters are checked, not kept.
struct MediaType {
  std::string type;
  std::string subtype;
};
// Parses a content-type value: type "/" subtype, then any number of
// ";" name "=" (token or quoted string) parameters. Nothing when it does not parse.
std::optional<MediaType> parse_media_type(std::string_view value);
// Whether a content-type value is a media type naming JSON (application/json or application/*+json).
bool is_json_content_type(std::string_view value);
// The first invalid UTF-8 sequence, described; nothing when the bytes are valid.
std::optional<std::string> utf8_error(std::string_view bytes);
// Whether the bytes are valid UTF-8.
bool utf8_valid(std::string_view bytes);
// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Form-decodes a query ("+" is a space, %XX a byte, invalid UTF-8 replaced),
// pairs in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// The same as a map; a key that repeats keeps its last value.
std::map<std::string, std::string> form_map(std::string_view query);

// A query read into a record of text fields (form-decoded as form_pairs
// does). A field given twice is refused ("duplicate field `x`"), as is a
// required field that is missing ("missing field `x`"); other keys are ignored.
class QueryRecord {
 public:
  struct Field {
    std::string_view name;
    bool required = true;
  };
  QueryRecord(const std::optional<std::string>& query, std::initializer_list<Field> fields);

  std::optional<std::string> get(std::string_view field) const;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::string error_;
};

// Reading a JSON value into a record, with fault descriptions in the style
// "missing field `x`" and "x: invalid type: string \"y\", expected a boolean".
class RecordReader {
 public:
  // fields: the record's field names in declared order (an array is read by position).
  RecordReader(const nlohmann::json& value, std::string record_name, std::vector<std::string> fields);

  std::optional<bool> boolean(std::string_view field, bool required = true);
  std::optional<std::uint64_t> u64(std::string_view field, bool required = true);
  std::optional<std::int64_t> i64(std::string_view field, bool required = true);
  std::optional<double> f64(std::string_view field, bool required = true);
  std::optional<std::string> string(std::string_view field, bool required = true);
  // The raw value of a field, when present.
  const nlohmann::json* raw(std::string_view field);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const nlohmann::json* find(std::string_view field, bool required);
  void fail_type(std::string_view field, const nlohmann::json& v, const char* expected);
  const nlohmann::json& value_;
  std::string record_;
  std::vector<std::string> fields_;
  std::string error_;
};

}  // namespace http
