// Typed readers of bodies and queries, and their refusals.
#include "http/extract.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

#include "json_strict.hpp"

namespace http {
namespace {

using nlohmann::json;

// The cast to unsigned char is needed because std::tolower is undefined for a negative char, which
// bytes from 0x80 up become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}


// One step over UTF-8 at p: a whole valid sequence, or the bytes of an invalid
// one that form one replacement (its maximal valid prefix, at least 1 byte).
struct Utf8Step {
  std::size_t length;
  bool valid;
};

// Needs left >= 1. The lead byte fixes the sequence length n and the range of the second byte,
// which is narrower after E0, ED, F0 and F4 to shut out overlong forms, surrogates and values
// above U+10FFFF. For E0 80 the second byte is below 0xA0, so the step is one invalid byte, and 80
// is then judged by itself.
Utf8Step utf8_step(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return {1, false};
  std::size_t i = 1;
  // Only the second byte has the special range; the later ones are plain 80..BF. F0 9F 98 followed
  // by 'A' stops at i = 3 with n = 4, so three bytes form one invalid step and 'A' is left for the
  // next.
  if (i < left && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < n && i < left && p[i] >= 0x80 && p[i] <= 0xBF) ++i;
  }
  return {i, i == n};
}

// The number of leading ASCII bytes, looked at a word at a time.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  std::size_t i = 0;
  // A block with a high bit set ends this loop without moving i, so the 8-byte loop and then the
  // byte loop find the exact place inside it. memcpy allows p to be unaligned.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) & HIGH) break;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (w & HIGH) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// The length of the longest prefix made of whole valid sequences: the index
// of the first invalid sequence, or n when there is none.
std::size_t utf8_valid_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    // Stays here through a run of multi-byte characters, so that text with little ASCII does not
    // start the word scan again for each character.
    while (i < n && p[i] >= 0x80) {
      auto step = utf8_step(p + i, n - i);
      if (!step.valid) return i;
      i += step.length;
    }
  }
  return n;
}


// A '%' without two hex digits after it stays as it is: "100%" is unchanged. '+' is replaced only
// in the raw input, so "%2B" still gives a real plus sign.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked only after all escapes are decoded, because one character can span several of them:
  // "%C3%A9" is valid only once both bytes are together.
  return utf8_lossy(out);
}

// RFC 9110 token characters: visible ASCII but separators.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Response refusal(int status, std::string text) { return Response::text(status, std::move(text)); }

Response too_large() { return refusal(413, "Failed to buffer the request body: length limit exceeded"); }

}  // namespace

bool is_json_content_type(std::string_view value) {
  auto media = parse_media_type(value);
  if (!media || media->type != "application") return false;
  // Both parts are already lower case here, so "Application/Problem+JSON; charset=utf-8" passes.
  // The size check wants something before the suffix: a bare "+json" is refused.
  return media->subtype == "json" || (media->subtype.size() > 5 && media->subtype.ends_with("+json"));
}

// The whole value must parse: a fault in a late parameter refuses the type too. Parameters are
// checked for form and then dropped.
std::optional<MediaType> parse_media_type(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  std::string_view rest = trim_blanks(value);
  // Consumes the token from the shared rest; when there is none, rest is left untouched.
  auto take_token = [&rest]() -> std::optional<std::string_view> {
    std::size_t n = 0;
    while (n < rest.size() && is_token_char(rest[n])) ++n;
    if (n == 0) return std::nullopt;
    auto token = rest.substr(0, n);
    rest.remove_prefix(n);
    return token;
  };
  auto type = take_token();
  if (!type || !rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  auto subtype = take_token();
  if (!subtype) return std::nullopt;
  // Each parameter: OWS ";" OWS name "=" (token / quoted-string).
  for (;;) {
    rest = trim_blanks(rest);
    if (rest.empty()) break;
    if (!rest.starts_with(';')) return std::nullopt;
    rest = trim_blanks(rest.substr(1));
    // No blanks are allowed around '=', and a ';' must be followed by a parameter, so
    // "text/plain;" is refused.
    if (!take_token() || !rest.starts_with('=')) return std::nullopt;
    rest.remove_prefix(1);
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      // A backslash moves i onto the escaped character and the loop's own step passes it, so \"
      // does not close the string. A backslash as the last character has nothing to escape and is
      // refused.
      for (; i < rest.size() && rest[i] != '"'; ++i)
        if (rest[i] == '\\' && ++i == rest.size()) return std::nullopt;
      if (i == rest.size()) return std::nullopt;  // no closing quote
      rest.remove_prefix(i + 1);
    } else if (!take_token()) {
      return std::nullopt;
    }
  }
  return MediaType{lower(*type), lower(*subtype)};
}

bool utf8_valid(std::string_view bytes) {
  // The vectorised check; the scalar one below only runs for invalid input.
  return bytes.empty() || simdjson::validate_utf8(bytes.data(), bytes.size());
}

// For "ab" followed by E2 82, the valid prefix is 2 and the step of 2 bytes reaches the end:
// "incomplete utf-8 byte sequence from index 2". With a 'z' after them it is "invalid utf-8
// sequence of 2 bytes from index 2".
std::optional<std::string> utf8_error(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::nullopt;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t i = utf8_valid_prefix(p, n);
  if (i == n) return std::nullopt;
  auto step = utf8_step(p + i, n - i);
  // A valid start cut short by the end of the input.
  if (i + step.length == n && p[i] >= 0xC2 && p[i] <= 0xF4)
    return "incomplete utf-8 byte sequence from index " + std::to_string(i);
  return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(i);
}

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t valid = utf8_valid_prefix(p, n);
  std::string out;
  // A replacement takes 3 bytes and may stand for a single one, so the result can outgrow the
  // input; the 16 bytes are spare room, not a bound.
  out.reserve(n + 16);
  std::size_t i = 0;
  while (i < n) {
    // The valid run, then one replacement for the invalid sequence after it.
    out.append(bytes.substr(i, valid));
    i += valid;
    if (i == n) break;
    out.append("\xEF\xBF\xBD");
    i += utf8_step(p + i, n - i).length;
    // The length counts from the new i, as the append above expects. A step is at least 1 byte
    // long, so the loop always advances.
    valid = utf8_valid_prefix(p + i, n - i);
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its name or value.
// "a=1&&b=x=y&c" gives (a, 1), (b, x=y) and (c, empty), in order and with repeated names kept.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto part : split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) out.emplace_back(form_decode(part), "");
    else out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
  }
  return out;
}

std::map<std::string, std::string> form_map(std::string_view query) {
  std::map<std::string, std::string> out;
  // A repeated name keeps its last value: "a=1&a=2" gives a = 2.
  for (auto& [k, v] : form_pairs(query)) out[k] = std::move(v);
  return out;
}

// The content type is checked before the body is read, so a request refused with 415 costs no body
// reading here. The request is held by reference and must outlive the coroutine.
asio::awaitable<Extracted<json>> json_body(Request& request) {
  Extracted<json> out;
  auto ct = request.headers.get("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    out.refusal = refusal(415, "Expected request with `Content-Type: application/json`");
    co_return out;
  }
  BodyResult body = co_await request.read_body(BODY_LIMIT);
  if (!body.ok) {
    // The status hangs on the exact error text that Connection::read_body sets; a change of
    // wording there would turn 413 into 400.
    out.refusal = refusal(body.error == "length limit exceeded" ? 413 : 400,
                          "Failed to buffer the request body: " + body.error);
    co_return out;
  }
  auto parsed = json_strict::parse(body.bytes, {.allow_trailing = true});
  if (parsed.value) {
    out.value = std::move(parsed.value);
  } else if (parsed.duplicate_key) {
    // A repeated key is answered with 422, as a wrong shape, while other parse failures get 400.
    out.refusal = json_shape_refusal(parsed.error);
  } else {
    out.refusal = refusal(400, "Failed to parse the request body as JSON: " + parsed.error);
  }
  co_return out;
}

asio::awaitable<Extracted<std::string>> text_body(Request& request) {
  Extracted<std::string> out;
  BodyResult body = co_await request.read_body(BODY_LIMIT);
  if (!body.ok) {
    out.refusal = body.error == "length limit exceeded" ? too_large()
                                                          : refusal(400, "Failed to buffer the request body: " + body.error);
    co_return out;
  }
  // Invalid bytes are refused with their position, not replaced as in form_decode.
  if (auto err = utf8_error(body.bytes)) {
    out.refusal = refusal(400, "Request body didn't contain valid UTF-8: " + *err);
    co_return out;
  }
  out.value = std::move(body.bytes);
  co_return out;
}

// Like text_body but without the UTF-8 check, so the bytes may be anything.
asio::awaitable<Extracted<std::string>> bytes_body(Request& request) {
  Extracted<std::string> out;
  BodyResult body = co_await request.read_body(BODY_LIMIT);
  if (!body.ok) {
    out.refusal = body.error == "length limit exceeded" ? too_large()
                                                          : refusal(400, "Failed to buffer the request body: " + body.error);
    co_return out;
  }
  out.value = std::move(body.bytes);
  co_return out;
}

Response json_shape_refusal(const std::string& reason) {
  return refusal(422, "Failed to deserialize the JSON body into the target type: " + reason);
}

Response query_refusal(const std::string& reason) {
  return refusal(400, "Failed to deserialize query string: " + reason);
}

// A record may be an object, read by name, or an array, read by position in the order of fields. A
// longer array fails here; a shorter one passes, since find decides whether each missing element
// was required.
RecordReader::RecordReader(const json& value, std::string record_name, std::vector<std::string> fields)
    : value_(value), record_(std::move(record_name)), fields_(std::move(fields)) {
  if (value_.is_object()) return;
  if (value_.is_array()) {
    if (value_.size() > fields_.size())
      error_ = "invalid length " + std::to_string(value_.size()) + ", expected " + record_ + " with " +
               std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
    return;
  }
  error_ = "invalid type: " + json_strict::describe(value_) + ", expected " + record_;
}

// Once an error is set every lookup gives nullptr, so the first error is the one kept. A field
// present as JSON null is returned as found, so the typed readers report a wrong type for it, even
// when it is optional.
const json* RecordReader::find(std::string_view field, bool required) {
  if (!error_.empty()) return nullptr;
  const json* v = nullptr;
  if (value_.is_object()) {
    auto it = value_.find(std::string(field));
    if (it != value_.end()) v = &*it;
  } else {
    // A name not listed in fields gives the position past the end, which no accepted array
    // reaches, so it counts as missing.
    auto pos = std::find(fields_.begin(), fields_.end(), field) - fields_.begin();
    if (static_cast<std::size_t>(pos) < value_.size()) v = &value_[pos];
    else if (required) {
      error_ = "invalid length " + std::to_string(value_.size()) + ", expected " + record_ + " with " +
               std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
      return nullptr;
    }
  }
  if (!v && required) error_ = "missing field `" + std::string(field) + "`";
  return v;
}

void RecordReader::fail_type(std::string_view field, const json& v, const char* expected) {
  std::string where = value_.is_object() ? std::string(field) + ": " : std::string("[") +
                          std::to_string(std::find(fields_.begin(), fields_.end(), field) - fields_.begin()) + "]: ";
  // An integer of the wrong range is a wrong value; anything else a wrong type.
  std::string_view want(expected);
  // For u64, -1 is an "invalid value" while 1.5 or a string is an "invalid type". The test
  // compares the text of expected, so callers must pass exactly "u64" or "i64".
  bool integer_target = want == "u64" || want == "i64";
  const char* kind = integer_target && v.is_number() && !v.is_number_float() ? "value" : "type";
  error_ = where + "invalid " + kind + ": " + json_strict::describe(v) + ", expected " + expected;
}

const json* RecordReader::raw(std::string_view field) { return find(field, false); }

// Here and in the readers below, an empty result means either an absent optional field or a
// failure; only error_ tells them apart.
std::optional<bool> RecordReader::boolean(std::string_view field, bool required) {
  const json* v = find(field, required);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    fail_type(field, *v, "a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<std::uint64_t> RecordReader::u64(std::string_view field, bool required) {
  const json* v = find(field, required);
  if (!v) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so this refuses negative numbers and also
  // floats such as 1.0.
  if (!v->is_number_unsigned()) {
    fail_type(field, *v, "u64");
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

std::optional<std::int64_t> RecordReader::i64(std::string_view field, bool required) {
  const json* v = find(field, required);
  if (!v) return std::nullopt;
  // Unsigned values come first because is_number_integer is true for them too. 9223372036854775807
  // passes; one more is refused instead of turning negative in the cast.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      fail_type(field, *v, "i64");
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (!v->is_number_integer()) {
    fail_type(field, *v, "i64");
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<double> RecordReader::f64(std::string_view field, bool required) {
  const json* v = find(field, required);
  if (!v) return std::nullopt;
  // Integers are accepted as well; those beyond 2^53 may be rounded by the conversion.
  if (!v->is_number()) {
    fail_type(field, *v, "f64");
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<std::string> RecordReader::string(std::string_view field, bool required) {
  const json* v = find(field, required);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    fail_type(field, *v, "a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

}  // namespace http
