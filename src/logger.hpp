#pragma once
// The helper's one log: stamped lines to standard output, the log file and a
// ring of the last 500 lines. Standard output is written by a thread of its own
// from a bounded queue, so a reader that stops reading never holds up a caller:
// the lines that do not fit meanwhile are left out of standard output only, and
// one line there says how many when the reader is back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

// Stamps the message and writes the line to standard output, the log file and the ring.
void write_line(std::string_view message);

// Waits until the lines queued for standard output are written, giving up once
// the writer has made no progress for a second (a reader that stopped reading).
// Also run at exit.
void flush_stdout();

// The text standard output gets in place of the lines it missed.
std::string missed_lines_text(std::uint64_t count);

// The log file's full path from XDG_STATE_HOME / HOME, computed anew at each call.
std::optional<std::filesystem::path> log_file_path();

// Copies of the last n lines of the ring, oldest first.
std::vector<std::string> recent(std::size_t n);

// "HH:MM:SS.mmmU" for a wall-clock instant; "00:00:00.000U" before 1970.
std::string format_stamp(std::chrono::system_clock::time_point t);

// Tests only: writes out standard output's queue, closes the log file and
// empties the ring, as at the start of a process, so that each test sees the
// first line of a run whatever ran before.
void reset_for_test();

}  // namespace logger
