/*
 * Runs the logger through its public functions and compares what arrives in its three
 * destinations: standard output, the log file in a temporary folder, and the in-memory ring read
 * by recent(). The fixture resets the logger before a test, and the test then sets the environment
 * before its first line, since that line opens the file. Many tests move the wall clock before
 * 1970, which freezes the stamp and lets whole outputs be compared as strings. Environment, clock
 * offset, secret and descriptor 1 belong to the whole process, so these tests cannot share it with
 * each other in parallel.
 */
#include "logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/qh-logger-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing file reads as an empty string, so a comparison with expected text fails with a
// readable difference instead of an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives 0 when stat fails. The mask drops the file type bits: a regular file's 0100640 becomes
// 0640.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "[HH:MM:SS.mmmU] " followed by the message.
bool stamped(const std::string& line, const std::string& message) {
  // Here '0' stands for any digit and the other characters must match exactly. The length, 16, is
  // also the number that the tests below pass to substr to strip the stamp.
  static const std::string shape = "[00:00:00.000U] ";
  // The size test comes first because compare throws when its start lies past the end of the
  // string. Comparing up to npos also rejects extra text after the message.
  if (line.size() < shape.size() || line.compare(shape.size(), std::string::npos, message) != 0) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Standard output is written by the logger's own thread: wait for it before
// reading what reached the captured descriptor.
std::string captured_stdout() {
  logger::flush_stdout();
  return ::testing::internal::GetCapturedStdout();
}

// Cancels the time since the epoch and goes a further 24 hours back. format_stamp shows instants
// before the epoch as 00:00:00.000U, so the stamp stays constant, and the spare day keeps the
// clock from crossing the epoch while a test runs.
void clock_before_1970() {
  platform::set_wall_offset(-duration_cast<nanoseconds>(system_clock::now().time_since_epoch() + hours(24)));
}

// Holds the temporary folder, which outlives TearDown and is removed with the fixture object.
// Environment variables are not restored afterwards, so a test has to set or unset XDG_STATE_HOME
// itself rather than rely on what an earlier one left.
class LoggerTest : public ::testing::Test {
 protected:
  // The log file is opened at the first line of a run: each test starts one.
  void SetUp() override { logger::reset_for_test(); }
  void TearDown() override { platform::reset_clocks(); }
  TempDir tmp;
};

// Milliseconds are cut, not rounded: 42'999 microseconds show as .042, and 999'999 in the last
// second of a day stay at 23:59:59.999 instead of rolling over to midnight. Both instants before
// the epoch give zeros rather than a wrapped time of day.
TEST(FormatStamp, UtcTimeOfDayWithTruncatedMillis) {
  struct Case {
    system_clock::duration since_epoch;
    const char* stamp;
  };
  // sys_days is midnight UTC, so the hours, minutes and seconds added to it can be read straight
  // off the expected stamp.
  const auto day = sys_days(year(2024) / 3 / 1).time_since_epoch();
  const Case cases[] = {
      {day + hours(13) + minutes(5) + seconds(9) + microseconds(42'999), "13:05:09.042U"},
      {day, "00:00:00.000U"},
      {day + hours(23) + minutes(59) + seconds(59) + microseconds(999'999), "23:59:59.999U"},
      {seconds(0), "00:00:00.000U"},
      {milliseconds(7), "00:00:00.007U"},
      {-microseconds(500), "00:00:00.000U"},
      {-hours(30) - milliseconds(123), "00:00:00.000U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(logger::format_stamp(system_clock::time_point(c.since_epoch)), c.stamp);
  }
}

TEST_F(LoggerTest, LineReachesStdoutFileAndRing) {
  ::umask(027);
  ::setenv("XDG_STATE_HOME", (tmp.path() / "state").c_str(), 1);
  ::setenv("HOME", "/nonexistent-home", 1);
  clock_before_1970();

  ::testing::internal::CaptureStdout();
  logger::write_line("hello\nworld");
  logger::write_line("second");
  std::string out = captured_stdout();

  // A line feed inside a message is shown escaped: a message is one line.
  const std::string first = "[00:00:00.000U] hello\\nworld";
  const std::string second = "[00:00:00.000U] second";
  EXPECT_EQ(out, first + "\n" + second + "\n");
  // Ring entries carry the stamp but not the line feed that ends a line on standard output and in
  // the file.
  EXPECT_EQ(logger::recent(10), (std::vector<std::string>{first, second}));

  const fs::path file = tmp.path() / "state" / "Quillamore" / "helper.log";
  EXPECT_EQ(logger::log_file_path(), file);
  EXPECT_EQ(read_text(file), first + "\n" + second + "\n");
  // The modes follow from the umask of 027 set above: a folder made with 0777 ends as 0750, and
  // the file loses group write and everything for others. Both folder levels are checked, because
  // the logger had to create both.
  EXPECT_EQ(mode_of(file), 0640);
  EXPECT_EQ(mode_of(file.parent_path()), 0750);
  EXPECT_EQ(mode_of(tmp.path() / "state"), 0750);
}

TEST_F(LoggerTest, AppendsToEarlierRunsAndKeepsTheOpenFile) {
  const fs::path file = tmp.path() / "Quillamore" / "helper.log";
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // logger opens the file for appending.
  std::ofstream(file) << "earlier run\n";
  ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  clock_before_1970();

  ::testing::internal::CaptureStdout();
  logger::write_line("one");
  // The path is read once: later changes of the environment do not move the file.
  ::setenv("XDG_STATE_HOME", (tmp.path() / "elsewhere").c_str(), 1);
  logger::write_line("two");
  // The text is not needed here; the call ends the capture and waits for the writing thread.
  captured_stdout();

  EXPECT_EQ(read_text(file), "earlier run\n[00:00:00.000U] one\n[00:00:00.000U] two\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

TEST_F(LoggerTest, RingKeepsTheNewest500) {
  ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  ::testing::internal::CaptureStdout();
  for (int i = 1; i <= 501; ++i) logger::write_line("line " + std::to_string(i));
  captured_stdout();

  // Asking for more lines than are held returns what there is, oldest first.
  auto all = logger::recent(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().substr(16), "line 2");
  EXPECT_EQ(all.back().substr(16), "line 501");

  auto last = logger::recent(300);
  ASSERT_EQ(last.size(), 300u);
  EXPECT_EQ(last.front().substr(16), "line 202");
  EXPECT_EQ(last.back().substr(16), "line 501");
  for (std::size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i], all[200 + i]);

  EXPECT_TRUE(logger::recent(0).empty());
  // This test keeps the real clock, so the stamp can be checked for its shape but not for its
  // value.
  EXPECT_TRUE(stamped(all.back(), "line 501")) << all.back();
}

TEST_F(LoggerTest, MessagesAreOneLineOfBoundedSize) {
  ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  clock_before_1970();
  // 8 × 1024 × 1024 is the 8388608 that the shortened line must report.
  const std::string huge(8 * 1024 * 1024, 'h');
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      // Lines of the helper's own words are written as they are.
      {R"([req] GET /a?b="c"\d	e from 127.0.0.1:1 ua="x…")", R"([req] GET /a?b="c"\d	e from 127.0.0.1:1 ua="x…")"},
      {"a\nb", R"(a\nb)"},
      {"a\rb", R"(a\rb)"},
      {std::string("a\0b", 3), R"(a\0b)"},
      {"a\x1b[2Kb\x7f", R"(a\u{1b}[2Kb\u{7f})"},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xAE" "d", R"(a\u{85}b\u{2028}c\u{202e}d)"},
      {huge, std::string(logger::MESSAGE_LIMIT, 'h') + "\xE2\x80\xA6(8388608 bytes)"},
      {std::string(logger::MESSAGE_LIMIT, '\n'),
       [] {
         std::string s;
         // The limit counts bytes after escaping: a line feed takes two, so half of MESSAGE_LIMIT
         // line feeds fill it. The number in brackets is still the size of the message before
         // escaping.
         for (std::size_t i = 0; i < logger::MESSAGE_LIMIT / 2; ++i) s += "\\n";
         return s + "\xE2\x80\xA6(" + std::to_string(logger::MESSAGE_LIMIT) + " bytes)";
       }()},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) logger::write_line(c.message);
  const std::string out = captured_stdout();
  std::string expected;
  for (const auto& c : cases) expected += "[00:00:00.000U] " + c.shown + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(read_text(tmp.path() / "Quillamore" / "helper.log"), expected);
  const auto ring = logger::recent(100);
  ASSERT_EQ(ring.size(), std::size(cases));
  for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i], "[00:00:00.000U] " + cases[i].shown);
}

TEST_F(LoggerTest, RingIsBoundedInBytes) {
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  ::testing::internal::CaptureStdout();
  // With a number of one to three digits, a space and the 16-byte stamp, a line takes 8018 to 8020
  // bytes, and 500 of them come to about 4 MB. The test needs RING_BYTES to be below that.
  const auto message = [](int i) { return std::to_string(i) + " " + std::string(8000, 'r'); };
  for (int i = 1; i <= 500; ++i) logger::write_line(message(i));
  captured_stdout();
  const auto ring = logger::recent(1000);
  std::size_t bytes = 0;
  for (const auto& line : ring) bytes += line.size();
  EXPECT_LE(bytes, logger::RING_BYTES);
  // Lines are dropped just until the rest fits, so the unused room is less than one line; 8100
  // lies a little above the longest, 8020.
  EXPECT_GT(bytes, logger::RING_BYTES - 8100);
  // The newest lines, in order.
  ASSERT_FALSE(ring.empty());
  // With n lines left, the oldest must be message 500 - n + 1: if 100 were left, the first would
  // be message 401.
  for (std::size_t i = 0; i < ring.size(); ++i)
    EXPECT_EQ(ring[i].substr(16), message(static_cast<int>(500 - ring.size() + 1 + i)));
  // Short lines fill it up to its 500 lines again.
  ::testing::internal::CaptureStdout();
  for (int i = 1; i <= 500; ++i) logger::write_line("short " + std::to_string(i));
  captured_stdout();
  EXPECT_EQ(logger::recent(1000).size(), 500u);
  EXPECT_EQ(logger::recent(1).front().substr(16), "short 500");
}

TEST_F(LoggerTest, FileIsRenamedOncePastItsSize) {
  const fs::path file = tmp.path() / "Quillamore" / "helper.log";
  const fs::path older = tmp.path() / "Quillamore" / "helper.log.1";
  fs::create_directories(file.parent_path());
  // This older file must vanish at the first rename, as a single earlier file is kept.
  std::ofstream(older) << "a file from long ago\n";
  ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  logger::set_file_limit_for_test(4096);
  clock_before_1970();
  const std::string first_line = "[00:00:00.000U] [log] helper.log reached 4096 bytes: the lines before this one are in helper.log.1\n";
  const auto message = [](int i) { return "line " + std::to_string(1000 + i) + " " + std::string(73, 'f'); };
  const auto line = [&](int i) { return "[00:00:00.000U] " + message(i) + "\n"; };
  // 100-byte lines: 40 fit into the first file, 39 after the first line of the next.
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 100; ++i) logger::write_line(message(i));
  captured_stdout();
  std::string expected_older, expected_now = first_line;
  for (int i = 40; i < 79; ++i) expected_older += line(i);
  for (int i = 79; i < 100; ++i) expected_now += line(i);
  EXPECT_EQ(read_text(older), first_line + expected_older);
  EXPECT_EQ(read_text(file), expected_now);
  EXPECT_LE(fs::file_size(older), 4096u);

  // A file already past the size at start is renamed at the first line of the run.
  logger::reset_for_test();
  // helper.log now holds 99 + 21 × 100 = 2199 bytes, which is past this smaller limit before
  // anything is written.
  logger::set_file_limit_for_test(2048);
  logger::write_line("next run");
  logger::flush_stdout();
  EXPECT_EQ(read_text(file), "[00:00:00.000U] [log] helper.log reached 2048 bytes: the lines before this one are in "
                             "helper.log.1\n[00:00:00.000U] next run\n");
  EXPECT_EQ(read_text(older), expected_now);
}

TEST_F(LoggerTest, SecretIsMaskedInEverySpelling) {
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  logger::set_secret("0af9e1");
  // A character of the secret may be plain, in either case, or percent-encoded, and the forms may
  // be mixed. A match can start inside a longer run: "00af9e1" keeps its first 0. "%0af9e1" must
  // not be lost by reading %0a as one encoded byte, and in "%%30af9e1" the first % stays while %30
  // counts as the 0.
  const std::pair<std::string, std::string> cases[] = {
      {"/nope?x=0af9e1", "/nope?x=REDACTED"},
      {"/nope?0af9e1&0af9e1", "/nope?REDACTED&REDACTED"},
      {"/nope?token%3D0af9e1", "/nope?token%3DREDACTED"},
      {"/x/0AF9E1/", "/x/REDACTED/"},
      {"/x?t=%30%61f%39%65%31", "/x?t=REDACTED"},
      {"/x?t=%30%41F9e%31z", "/x?t=REDACTEDz"},
      {"/x?t=0af9e", "/x?t=0af9e"},
      {"/x?t=00af9e1", "/x?t=0REDACTED"},
      {"/x?t=%0af9e1", "/x?t=%REDACTED"},
      {"%%30af9e1", "%REDACTED"},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& [message, shown] : cases) logger::write_line(message);
  captured_stdout();
  const auto ring = logger::recent(100);
  ASSERT_EQ(ring.size(), std::size(cases));
  for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i].substr(16), cases[i].second) << cases[i].first;
  EXPECT_EQ(logger::without_secret("a 0af9e1 b"), "a REDACTED b");
  // The secret is shared by the whole process; clearing it turns the masking off again.
  logger::set_secret({});
  EXPECT_EQ(logger::without_secret("a 0af9e1 b"), "a 0af9e1 b");
}

TEST_F(LoggerTest, LineBudgetWritesAFewOfEachKindAndCountsTheRest) {
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  ::testing::internal::CaptureStdout();
  logger::LineBudget lines("[game]", 3);
  int made = 0;
  // The text is built by a callback that runs just for lines within the budget, so dropped lines
  // cost no formatting: made stops at 3 after 1000 calls.
  for (int i = 0; i < 1000; ++i) lines.write("odd message", [&] { return "[game] odd " + std::to_string(++made); });
  lines.write("other", [] { return std::string("[game] other"); });
  lines.finish();
  lines.finish();  // counted once
  captured_stdout();
  EXPECT_EQ(made, 3);
  std::vector<std::string> got;
  for (const auto& line : logger::recent(100)) got.push_back(line.substr(16));
  // The budget is counted per kind: "other" is still written after "odd message" has used up its
  // three. finish() reports 1000 - 3 = 997 for the kind that overflowed and adds nothing for
  // "other".
  EXPECT_EQ(got, (std::vector<std::string>{"[game] odd 1", "[game] odd 2", "[game] odd 3", "[game] other",
                                           "[game] 997 more \"odd message\" lines of this message left out"}));
}

TEST(LogFilePath, FromXdgStateHomeElseHome) {
  struct Case {
    const char* state;  // nullptr: unset
    const char* home;   // nullptr: unset
    std::optional<fs::path> path;
  };
  // XDG_STATE_HOME wins whenever it is set, even if relative or empty; an empty value gives a path
  // relative to the working directory. HOME is consulted when the first is unset, and no path
  // results when both are.
  const Case cases[] = {
      {"/s", "/h", fs::path("/s/Quillamore/helper.log")},
      {"rel/s", "/h", fs::path("rel/s/Quillamore/helper.log")},
      {"", "/h", fs::path("Quillamore/helper.log")},
      {nullptr, "/h", fs::path("/h/.local/state/Quillamore/helper.log")},
      {nullptr, "", fs::path(".local/state/Quillamore/helper.log")},
      {"/s", nullptr, fs::path("/s/Quillamore/helper.log")},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(logger::log_file_path(), c.path);
  }
}

TEST_F(LoggerTest, FolderThatCannotBeMadeLeavesStdoutAndRing) {
  // A path below a regular file fails with "not a directory" even for root, whom a folder without
  // write permission would not stop.
  const fs::path blocker = tmp.path() / "plain-file";
  std::ofstream(blocker) << "x";
  ::setenv("XDG_STATE_HOME", (blocker / "state").c_str(), 1);  // its folder cannot be made

  ::testing::internal::CaptureStdout();
  logger::write_line("kept");
  std::string out = captured_stdout();
  EXPECT_NE(out.find("] kept\n"), std::string::npos);
  ASSERT_EQ(logger::recent(1).size(), 1u);
  EXPECT_EQ(logger::recent(1).front().substr(16), "kept");
}

TEST_F(LoggerTest, NoPathAtAll) {
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(logger::log_file_path().has_value());
  ::testing::internal::CaptureStdout();
  logger::write_line("no file");
  std::string out = captured_stdout();
  EXPECT_NE(out.find("] no file\n"), std::string::npos);
  EXPECT_EQ(logger::recent(1).front().substr(16), "no file");
}

TEST_F(LoggerTest, ClosedStdoutIsIgnored) {
  ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  // Text still buffered by stdio has to go to the real output before descriptor 1 is replaced.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);

  // A pipe whose reader has gone: without care, SIGPIPE would end the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  logger::write_line("to a broken pipe");
  // The writing thread must meet the broken pipe now; without this wait it might reach the line
  // after descriptor 1 has changed again.
  logger::flush_stdout();

  // No standard output at all.
  ::close(STDOUT_FILENO);
  // The log file was opened by the line before, so it does not land on the freed descriptor 1, the
  // lowest number an open could return here.
  logger::write_line("to a closed descriptor");
  logger::flush_stdout();

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  auto lines = logger::recent(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(16), "to a broken pipe");
  EXPECT_EQ(lines[1].substr(16), "to a closed descriptor");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  constexpr int THREADS = 8;
  constexpr int LINES = 100;

  auto message = [](int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(200, 'x');
  };

  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t, &message] {
      for (int i = 0; i < LINES; ++i) logger::write_line(message(t, i));
    });
  // Joining first means that the flush behind captured_stdout() covers the lines of all threads.
  for (auto& th : threads) th.join();
  std::string out = captured_stdout();

  // Every line of every thread arrives once and whole.
  auto check = [&](const std::string& text, const char* where) {
    std::vector<std::string> expected, got;
    for (int t = 0; t < THREADS; ++t)
      for (int i = 0; i < LINES; ++i) expected.push_back(message(t, i));
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // A fragment shorter than the stamp is kept whole, so stamped() reports it instead of substr
      // throwing.
      std::string msg = line.size() >= 16 ? line.substr(16) : line;
      EXPECT_TRUE(stamped(line, msg)) << where << ": " << line;
      got.push_back(std::move(msg));
    }
    // The order between threads is not fixed, so both lists are sorted; equality then still
    // reveals a lost, doubled or torn line.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << where;
  };
  check(out, "stdout");
  check(read_text(tmp.path() / "Quillamore" / "helper.log"), "file");
  EXPECT_EQ(logger::recent(1000).size(), 500u);
}

TEST_F(LoggerTest, StdoutThatNobodyReadsHoldsUpNoOne) {
  ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
  constexpr int LINES = 5000;  // well beyond what the pipe and the queue hold
  auto message = [](int i) { return "line " + std::to_string(i) + " " + std::string(200, 'x'); };

  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  auto restore_stdout = [&] {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  };

  // The future of std::async waits for its thread when destroyed, so the timeout branch has to
  // unblock the thread before it leaves the test.
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 1; i <= LINES; ++i) logger::write_line(message(i));
  });
  // Only a guard against hanging: logging into the stuck pipe returns at once.
  if (logging.wait_for(20s) != std::future_status::ready) {
    ::close(fds[0]);  // the writes fail now, and the logging thread ends
    logging.wait();
    restore_stdout();
    FAIL() << "logging waited for the reader of standard output";
  }

  // The log file and the ring got every line, in order.
  std::vector<std::string> expected;
  for (int i = 1; i <= LINES; ++i) expected.push_back(message(i));
  std::vector<std::string> in_file;
  {
    std::istringstream in(read_text(tmp.path() / "Quillamore" / "helper.log"));
    for (std::string line; std::getline(in, line);) in_file.push_back(line.substr(16));
  }
  EXPECT_EQ(in_file, expected);
  auto ring = logger::recent(500);
  ASSERT_EQ(ring.size(), 500u);
  // The ring's first entry is expected[4500], the message numbered 4501.
  for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i].substr(16), expected[LINES - 500 + i]);

  // The reader comes back: what it missed is counted in one line, and the
  // lines after it go out again.
  std::string out;
  // Searches the text gathered so far, so a phrase that has already arrived returns without
  // reading. Ten seconds of silence, end of file or an error ends the wait, and the checks below
  // then fail instead of hanging.
  auto read_until = [&](const std::string& text) {
    for (char buf[65536]; out.find(text) == std::string::npos;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<std::size_t>(n));
    }
  };
  // Waiting for the notice first matters: a line logged while the queue is still full could be
  // counted as missed itself.
  read_until(" lines were not written to standard output\n");
  logger::write_line("reader is back");
  read_until("] reader is back\n");
  logger::flush_stdout();
  restore_stdout();
  ::close(fds[0]);

  std::vector<std::string> got;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(stamped(line, line.substr(std::min<std::size_t>(16, line.size())))) << line;
    got.push_back(line.substr(std::min<std::size_t>(16, line.size())));
  }
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.back(), "reader is back");
  // The last two lines are the notice and "reader is back"; those before them were written in the
  // normal way.
  const std::size_t written = got.size() - 2;
  ASSERT_LT(written, static_cast<std::size_t>(LINES));
  // If 1200 lines got through, for example, the notice must say 3800. The lines written are the
  // earliest ones, so a full queue turns away new lines and keeps the old.
  EXPECT_EQ(got[written], std::to_string(LINES - written) + " lines were not written to standard output");
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(written)),
            std::vector<std::string>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(written)))
      << "standard output keeps the lines before the gap, in order";
  EXPECT_EQ(logger::missed_lines_text(1), "1 line was not written to standard output");
}

}  // namespace
