#pragma once
// The helper's one log: stamped lines to standard output, the log file and a
// ring of the last 500 lines (at most 1 MiB of them). A message is written as
// given, except that control characters are escaped, a message longer than
// 8 KiB is cut and the pairing token, in any spelling, is masked: a line can
// neither break into two nor be of any size. The file is renamed to
// helper.log.1 once it reaches 16 MiB, and a new one begun. Standard output is written by a thread of its own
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
#include <utility>
#include <vector>

namespace logger {

inline constexpr std::size_t RING_LINES = 500;
inline constexpr std::size_t RING_BYTES = 1024 * 1024;
inline constexpr std::size_t MESSAGE_LIMIT = 8 * 1024;  // bytes, before the stamp
inline constexpr std::uint64_t FILE_LIMIT = 16 * 1024 * 1024;

// Stamps the message and writes the line to standard output, the log file and the ring.
void write_line(std::string_view message);

// The text that no line may show (the pairing token); empty for none. Masked
// as "REDACTED" wherever it stands, in any letter case and percent-encoded.
void set_secret(std::string secret);
// The text with the secret masked, for callers that cut a value before logging it.
std::string without_secret(std::string_view text);

// The lines that one message from a peer causes: of each kind, the first
// `per_kind` are written and the rest only counted; finish() then writes one
// line per kind with the count of those left out. Kinds are the caller's own words.
class LineBudget {
 public:
  explicit LineBudget(std::string prefix, std::size_t per_kind = 10);
  // Writes make()'s message unless this kind has had its share; make() is not
  // called for a line left out.
  template <class Make>
  void write(std::string_view kind, Make&& make) {
    if (take(kind)) write_line(make());
  }
  bool take(std::string_view kind);
  void finish();

 private:
  std::string prefix_;
  std::size_t per_kind_;
  std::vector<std::pair<std::string, std::uint64_t>> counts_;
};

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

// Tests only: the size at which the log file is renamed (FILE_LIMIT by default).
void set_file_limit_for_test(std::uint64_t bytes);

// Tests only: writes out standard output's queue, closes the log file and
// empties the ring, as at the start of a process, so that each test sees the
// first line of a run whatever ran before, with the file limit back at
// FILE_LIMIT. The secret stays.
void reset_for_test();

}  // namespace logger
