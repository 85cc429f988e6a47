#pragma once
#include <string>
#include <string_view>

namespace debug_text {

// The text in double quotes with backslash escapes, as log lines show values:
// \" \\ \n \r \t \0, and \u{..} for other control characters (C0, DEL, C1).
std::string quoted(std::string_view text);

}  // namespace debug_text
