#include "debug_text.hpp"

#include <cstdio>

namespace debug_text {

namespace {

// The length of the character at s[i] when it is one that log lines escape
// (C1 controls, U+200E/F, U+2028..U+202E, U+2066..U+2069), else 0; its code in `code`.
std::size_t hidden_at(std::string_view s, std::size_t i, unsigned& code) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = at(0);
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
    code = at(1);
    return 2;
  }
  if (c != 0xE2 || at(2) < 0x80 || at(2) > 0xBF) return 0;
  const unsigned mid = at(1), last = at(2);
  code = 0x2000 | ((mid & 0x3F) << 6) | (last & 0x3F);
  const bool hidden = code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
                      (code >= 0x2066 && code <= 0x2069);
  return hidden && (mid == 0x80 || mid == 0x81) ? 3 : 0;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

void append_code(std::string& out, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code);
  out += buf;
}

// Appends s with control characters and hidden marks escaped; quotes and
// backslashes too when `quoting`.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned code = 0;
    if (quoting && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      // A tab moves no text: only a quoted value escapes it.
      out += quoting ? "\\t" : "\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (is_control(c)) {
      append_code(out, c);
    } else if (const std::size_t len = hidden_at(s, i, code); len > 0) {
      append_code(out, code);
      i += len - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The byte length of the first `limit` UTF-8 characters of s (all of s when it has fewer).
std::size_t prefix_bytes(std::string_view s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == limit) return i;
    ++chars;
  }
  return s.size();
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string cut_note(std::size_t whole) { return "\xE2\x80\xA6(" + std::to_string(whole) + " bytes)"; }

std::string snippet(std::string_view s, std::size_t limit) {
  const std::size_t cut = prefix_bytes(s, limit);
  std::string out = quoted(s.substr(0, cut));
  if (cut < s.size()) out += cut_note(s.size());
  return out;
}

std::string shortened(std::string_view s, std::size_t limit) {
  const std::size_t cut = prefix_bytes(s, limit);
  if (cut == s.size()) return std::string(s);
  return std::string(s.substr(0, cut)) + cut_note(s.size());
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool has_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned code = 0;
    if ((is_control(c) && c != '\t') || ((c == 0xC2 || c == 0xE2) && hidden_at(s, i, code) > 0)) return true;
  }
  return false;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  append_escaped(out, s, false);
  return out;
}

}  // namespace debug_text
