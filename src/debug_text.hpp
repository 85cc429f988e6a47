#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace debug_text {

// The text in double quotes with backslash escapes, as log lines show values:
// \" \\ \n \r \t \0, and \u{..} for other control characters (C0, DEL, C1) and
// for the line separators and direction marks that could move or hide text.
std::string quoted(std::string_view text);

// How a log line shows a value from outside: quoted as above, cut after its
// first `limit` characters, with "…(N bytes)" after the closing quote when it
// was cut (N the whole value's length).
inline constexpr std::size_t SNIPPET_CHARS = 200;
std::string snippet(std::string_view text, std::size_t limit = SNIPPET_CHARS);

// "…(N bytes)": what follows a value that was cut, N its whole length.
std::string cut_note(std::size_t whole);

// A value that a reader already limited to visible text (a request target, a
// method), cut after its first `limit` characters with "…(N bytes)", unquoted.
std::string shortened(std::string_view text, std::size_t limit);

// The text with the same escapes for control characters, line separators and
// direction marks, but with quotes and backslashes left as they are; text that
// holds none of them comes back unchanged. The logger's last line of defence.
std::string escape_controls(std::string_view text);

// At most `max_bytes` bytes of a UTF-8 text, never ending inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// True when escape_controls would change the text.
bool has_controls(std::string_view text);

}  // namespace debug_text
