/*
 * Checks how the helper's settings are parsed, written with narrow permissions, loaded or created
 * at start-up, changed by the setters and located on disk. The configuration, the recent log
 * lines, the clock offset, the umask and the environment belong to the whole process, so tests
 * influence each other unless they are reset. ConfigTest resets the configuration and the log
 * before each test and the clocks after it; a test that calls init or a setter, or reads the log,
 * has to use that fixture. Most checks compare three views of one change: the value in memory, the
 * text and mode of the file, and the log line. Failed writes are provoked by putting a folder
 * where the file belongs.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger.hpp"
#include "platform/clock.hpp"

namespace config {
// Lives in namespace config so that argument-dependent lookup finds it from inside the gtest
// macros. A field added to HelperConfig has to be added here too, or the tests stop noticing
// differences in it.
bool operator==(const HelperConfig& a, const HelperConfig& b) {
  return a.token == b.token && a.lan_mode == b.lan_mode && a.debug_log_until == b.debug_log_until;
}
// gtest finds this by the same lookup and uses it in failure messages; without it a mismatch would
// be shown as raw bytes.
void PrintTo(const HelperConfig& c, std::ostream* os) {
  *os << "{token=\"" << c.token << "\", lan_mode=" << c.lan_mode << ", debug_log_until=" << c.debug_log_until << "}";
}
}  // namespace config

namespace {

namespace fs = std::filesystem;
using config::HelperConfig;

// The largest debug_log_until a file may hold. 18446744073709551615 is accepted, one more is
// refused.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Owns one fresh folder per object and deletes it with everything inside when the test ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qh-config-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner access again in case a test took it away, since remove_all could not enter
    // the folder otherwise. Both calls use the error_code form because a destructor must not
    // throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing file reads as an empty string, which parse_config refuses, so callers see it as an
// invalid file and not as an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Keeps the permission, set-id and sticky bits and drops the file type. A path that cannot be read
// gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted because the directory order is unspecified. Hidden names and subfolders are included, so
// a leftover temporary copy makes a comparison fail.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a line with exactly this message was logged ("[HH:MM:SS.mmmU] " is 16 bytes).
bool logged(const std::string& message) {
  // Only the latest 500 lines are searched. The text after the time prefix must match to its end,
  // so a longer message with the same beginning does not count.
  for (const auto& line : logger::recent(500))
    if (line.size() >= 16 && line.compare(16, std::string::npos, message) == 0) return true;
  return false;
}

std::string last_message() {
  auto lines = logger::recent(1);
  // An empty log gives an empty string; a line shorter than the 16-byte prefix would make substr
  // throw.
  return lines.empty() ? std::string() : lines.back().substr(16);
}

// Checks the form only: 64 lowercase hex digits, which is 32 bytes.
bool is_fresh_token(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Puts the wall clock at the given Unix time plus half a second.
void set_wall_seconds(std::int64_t secs) {
  using namespace std::chrono;
  // The half second leaves 500 ms before the next whole second, so a slow test does not slip into
  // it between setting the clock and checking a result.
  auto target = seconds(secs) + milliseconds(500);
  // What is set is a distance from the real clock, not a frozen time, so the clock keeps running
  // from the target.
  platform::set_wall_offset(duration_cast<nanoseconds>(target - system_clock::now().time_since_epoch()));
}

class ConfigTest : public ::testing::Test {
 protected:
  // The umask of 022 set below is what makes the 0755 and 0644 expectations hold on machines with
  // another default. The log is reset after XDG_STATE_HOME points into the temporary folder.
  void SetUp() override {
    config::reset_for_test();
    ::umask(022);
    // Keep the log file of these runs inside the temporary folder; each test
    // sees only its own lines.
    ::setenv("XDG_STATE_HOME", (tmp.path() / "state").c_str(), 1);
    logger::reset_for_test();
  }
  // An offset left behind by set_wall_seconds would shift the time for every later test in the
  // process.
  void TearDown() override { platform::reset_clocks(); }
  // A member, so the folder exists before SetUp uses its path and is deleted only after TearDown.
  TempDir tmp;
};

// ---------------------------------------------------------------- reading

struct ValidCase {
  // Ends at the first NUL. Inputs with a NUL inside need std::string, as in the list of refused
  // files.
  const char* text;
  HelperConfig expected;
};

// The record may be an object with keys in any order or an array in the order token, lan_mode,
// debug_log_until. The last one may be absent in both forms and is then 0. An empty token is valid
// here; replacing it is the job of init.
TEST(ParseConfig, AcceptsValidFiles) {
  const ValidCase cases[] = {
      {R"({"token":"abc","lan_mode":true,"debug_log_until":5})", {"abc", true, 5}},
      {R"({"debug_log_until":7,"lan_mode":false,"token":"t"})", {"t", false, 7}},
      {R"({"token":"t","lan_mode":true})", {"t", true, 0}},
      {R"({"token":"","lan_mode":false})", {"", false, 0}},
      {R"({"token":"t","lan_mode":false,"debug_log_until":18446744073709551615})", {"t", false, U64_MAX}},
      // Other keys are ignored whatever they hold, duplicates inside them included.
      {R"({"x":{"a":1,"a":[true,null,-1.5]},"token":"t","y":"z","lan_mode":true})", {"t", true, 0}},
      {R"({"token":"a\"b\\c\u00e9\n","lan_mode":false})", {"a\"b\\c\xC3\xA9\n", false, 0}},
      {" \t\r\n{\"token\":\"t\",\"lan_mode\":true} \t\r\n", {"t", true, 0}},
      {R"(["t",true,9])", {"t", true, 9}},
      {R"(["t",false])", {"t", false, 0}},
      {"{\"token\":\"\xE2\x9C\x93\",\"lan_mode\":false}", {"\xE2\x9C\x93", false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = config::parse_config(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ParseConfig, RefusesInvalidFiles) {
  // A key repeated at the top level is refused even when it is an unknown one such as x, while
  // repeats inside the value of an unknown key are accepted above. debug_log_until must be written
  // as a plain unsigned integer: -0, 1.0 and 1e3 are refused although their values are whole. The
  // last two strings give their length, 30 bytes of JSON plus the NUL and what follows, so that
  // the parser really sees those bytes.
  const std::string cases[] = {
      "",
      "   ",
      "null",
      "\"t\"",
      "{}",
      "[]",
      R"(["t"])",
      R"(["t",true,1,2])",
      R"([1,true])",
      R"(["t","true"])",
      R"(["t",true,-1])",
      R"({"lan_mode":false})",
      R"({"token":"t"})",
      R"({"token":"a","token":"b","lan_mode":false})",
      R"({"token":"t","lan_mode":false,"lan_mode":false})",
      R"({"token":"t","lan_mode":false,"x":1,"x":1})",
      R"({"token":"t","lan_mode":"true"})",
      R"({"token":"t","lan_mode":1})",
      R"({"token":"t","lan_mode":null})",
      R"({"token":5,"lan_mode":false})",
      R"({"token":null,"lan_mode":false})",
      R"({"token":["t"],"lan_mode":false})",
      R"({"token":"t","lan_mode":false,"debug_log_until":"5"})",
      R"({"token":"t","lan_mode":false,"debug_log_until":-1})",
      R"({"token":"t","lan_mode":false,"debug_log_until":-0})",
      R"({"token":"t","lan_mode":false,"debug_log_until":1.5})",
      R"({"token":"t","lan_mode":false,"debug_log_until":1.0})",
      R"({"token":"t","lan_mode":false,"debug_log_until":1e3})",
      R"({"token":"t","lan_mode":false,"debug_log_until":18446744073709551616})",
      R"({"token":"t","lan_mode":false,"debug_log_until":null})",
      R"({"token":"t","lan_mode":false,"debug_log_until":{}})",
      R"({"token":"t","lan_mode":false} x)",
      R"({"token":"t","lan_mode":false}{})",
      R"({"token":"t","lan_mode":false},)",
      "{\"token\":\"t\",\"lan_mode\":false}\f",
      "{\"token\":\"t\",\"lan_mode\":false}\x80",
      R"({"token":"t","lan_mode":false)",
      R"({"token":"t",/*c*/"lan_mode":false})",
      "{\"token\":\"\xFF\",\"lan_mode\":false}",
      "{\"token\":\"t\",\"lan_mode\":false,\"x\":\"\xC3\x28\"}",
      "{\"token\":\"t\",\"lan_mode\":false,\"\xED\xA0\x80\":1}",
      R"({"token":"\ud800","lan_mode":false})",
      "\xEF\xBB\xBF{\"token\":\"t\",\"lan_mode\":false}",
      std::string("{\"token\":\"t\",\"lan_mode\":false}\0", 31),
      std::string("{\"token\":\"t\",\"lan_mode\":false}\0junk", 35),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(config::parse_config(c).has_value());
  }
}

// ---------------------------------------------------------------- writing

TEST_F(ConfigTest, WritesExactTextAndRestrictsBits) {
  const fs::path outer = tmp.path() / "a";
  const fs::path folder = outer / "b";
  const fs::path file = folder / "helper-config.json";
  const HelperConfig cfg{"q\"\\\n\x01\xC3\xA9", true, U64_MAX};

  // Neither folder exists yet, so the write has to create both. Only the one that directly holds
  // the file is narrowed to 0700.
  config::write_to_disk(file, cfg);
  EXPECT_EQ(read_text(file),
            "{\n  \"token\": \"q\\\"\\\\\\n\\u0001\xC3\xA9\",\n  \"lan_mode\": true,\n"
            "  \"debug_log_until\": 18446744073709551615\n}");
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(outer), 0755);  // folders above keep their bits
  EXPECT_EQ(config::parse_config(read_text(file)), cfg);

  // An existing, more open file and folder are narrowed again on the next write.
  fs::permissions(folder, fs::perms(0755));
  // Starts from 0644 so that the 0600 below has to come from the second write and cannot be left
  // over from the first.
  fs::permissions(file, fs::perms(0644));
  config::write_to_disk(file, HelperConfig{"t", false, 0});
  EXPECT_EQ(read_text(file), "{\n  \"token\": \"t\",\n  \"lan_mode\": false,\n  \"debug_log_until\": 0\n}");
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(mode_of(folder), 0700);
  // The file is the only entry left, so no temporary copy remains after a successful write.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"helper-config.json"});
}

TEST_F(ConfigTest, FailedWriteIsLoggedAndLeavesNothingBehind) {
  const fs::path folder = tmp.path() / "data";
  const fs::path file = folder / "helper-config.json";
  // The folder is not empty, so it can be neither replaced by a file nor removed as an empty
  // folder.
  fs::create_directories(file / "inside");  // a folder stands where the file should be

  // The error text is returned to the caller and also logged after a fixed prefix; 21 is EISDIR on
  // Linux.
  EXPECT_EQ(config::write_to_disk(file, HelperConfig{"t", false, 0}), "Is a directory (os error 21)");
  EXPECT_EQ(last_message(), "[config] write failed: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  // The temporary copy has to be removed on the failure path too, as it would contain the token.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"helper-config.json"});
}

TEST_F(ConfigTest, UnserializableRecordIsLoggedAndNotWritten) {
  const fs::path file = tmp.path() / "helper-config.json";
  // 0xFF never occurs in valid UTF-8, so the token cannot be turned into JSON. The failure comes
  // before any file is created.
  config::write_to_disk(file, HelperConfig{"\xFF", false, 0});
  // rfind with position 0 tests for a prefix. The reason after it is left open.
  EXPECT_EQ(last_message().rfind("[config] serialize failed: ", 0), 0u) << last_message();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigTest, RestrictFailureIsLogged) {
  const fs::path missing = tmp.path() / "missing";
  // A failed restriction is only reported in the log; the call neither throws nor creates the
  // path.
  config::restrict_to_owner(missing, 0600);
  EXPECT_EQ(last_message(), "[config] could not restrict " + missing.string() + ": No such file or directory (os error 2)");
}

TEST(NewToken, IsSixtyFourLowercaseHexDigits) {
  auto a = config::new_token();
  auto b = config::new_token();
  // Both are checked for form and then against each other, so a constant of the right shape would
  // not pass.
  EXPECT_TRUE(is_fresh_token(a)) << a;
  EXPECT_TRUE(is_fresh_token(b)) << b;
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- start-up

struct InitCase {
  // Becomes the last part of the gtest name, so it must be unique and consist of letters and
  // digits.
  const char* name;
  std::optional<std::string> file;  // none: no file
  bool new_token;                   // else the token is "tok-1"
  bool lan_mode;
  std::uint64_t debug_log_until;
  // A line that init has to log somewhere, not necessarily as the last one.
  const char* log;
};

// Combines the reset and temporary folder of ConfigTest with one InitCase per run.
class InitTest : public ConfigTest, public ::testing::WithParamInterface<InitCase> {};

// Each case ends in one of two ways: a usable file is kept byte for byte, or a new token is
// generated and the file is written afresh. The mode checks apply to both, so merely loading a
// file also narrows it and its folder.
TEST_P(InitTest, LoadsOrCreates) {
  const InitCase& c = GetParam();
  const fs::path folder = tmp.path() / "data" / "app.quillamore.helper";
  const fs::path file = folder / "helper-config.json";
  if (c.file) {
    fs::create_directories(folder);
    write_text(file, *c.file);
    // Readable by everyone, so that init has something to narrow.
    fs::permissions(file, fs::perms(0644));
  }

  config::init(folder);

  EXPECT_EQ(config::config_path(), file);
  HelperConfig now = config::snapshot();
  EXPECT_EQ(now.lan_mode, c.lan_mode);
  EXPECT_EQ(now.debug_log_until, c.debug_log_until);
  EXPECT_EQ(config::token(), now.token);
  EXPECT_EQ(config::lan_mode(), c.lan_mode);
  EXPECT_TRUE(logged(c.log)) << c.log;
  if (c.new_token) {
    EXPECT_TRUE(is_fresh_token(now.token)) << now.token;
    // The file must hold exactly the record in memory, or the next start would come up with
    // another token.
    EXPECT_EQ(read_text(file), config::to_pretty_json(now));
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(mode_of(folder.parent_path()), 0755);
    EXPECT_FALSE(logged("[config] loaded helper config (lan_mode=false)"));
  } else {
    EXPECT_EQ(now.token, "tok-1");
    EXPECT_EQ(read_text(file), *c.file);  // a valid file with a token is not rewritten,
    EXPECT_EQ(mode_of(file), 0600);        // but no longer readable by others
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(mode_of(folder.parent_path()), 0755);
    EXPECT_FALSE(logged("[config] first run: generated a new pairing token"));
  }
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"helper-config.json"});
}

const char* const FIRST_RUN = "[config] first run: generated a new pairing token";

// An empty token costs only the token: lan_mode true and 99 survive. A single field of the wrong
// type costs the whole record, so InvalidFileStartsOver loses its otherwise good "tok-1" and falls
// back to false and 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitTest,
    ::testing::Values(
        InitCase{"NoFile", std::nullopt, true, false, 0, FIRST_RUN},
        InitCase{"EmptyTokenKeepsSettings", R"({"token":"","lan_mode":true,"debug_log_until":99})", true, true, 99,
                 FIRST_RUN},
        InitCase{"InvalidFileStartsOver", R"({"token":"tok-1","lan_mode":"true"})", true, false, 0, FIRST_RUN},
        InitCase{"NotJsonStartsOver", "tok-1", true, false, 0, FIRST_RUN},
        InitCase{"LoadedWithoutUntil", "{\"lan_mode\":true,\n\"extra\":[1],\"token\":\"tok-1\"}", false, true, 0,
                 "[config] loaded helper config (lan_mode=true)"},
        InitCase{"LoadedLanOff", R"({"token":"tok-1","lan_mode":false,"debug_log_until":12})", false, false, 12,
                 "[config] loaded helper config (lan_mode=false)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, LoadingNarrowsOnlyWhatOthersCanRead) {
  const fs::path folder = tmp.path() / "data";
  const fs::path file = folder / "helper-config.json";
  fs::create_directories(folder);
  write_text(file, R"({"token":"tok-1","lan_mode":false})");
  fs::permissions(folder, fs::perms(0700));
  // 0400 gives nothing to group or others, so it must not be set to 0600, which would add a right.
  // Loading also has to work without writing, as the file is read-only.
  fs::permissions(file, fs::perms(0400));  // the owner's own choice stays
  config::init(folder);
  EXPECT_EQ(mode_of(file), 0400);
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(config::token(), "tok-1");
}

TEST_F(ConfigTest, StaleTemporaryCopiesAreRemovedOnLoad) {
  const fs::path folder = tmp.path() / "data";
  const fs::path file = folder / "helper-config.json";
  fs::create_directories(folder);
  write_text(file, R"({"token":"tok-1","lan_mode":true})");
  // A process that has ended: its copies are stale.
  pid_t dead = ::fork();
  // _exit ends the child at once, without running exit handlers or the rest of the test program a
  // second time.
  if (dead == 0) ::_exit(0);
  // The wait that follows is needed before init runs: a child that has ended but was not collected
  // still occupies its pid and would look like a running process.
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string stem = ".helper-config.json.tmp-";
  // A copy with this process's own pid counts as stale too, although the process is running.
  const std::vector<std::string> stale = {stem + std::to_string(dead) + "-0", stem + std::to_string(dead) + "-17",
                                          stem + std::to_string(::getpid()) + "-3"};
  // Another running process may be writing its copy now; other names are not ours.
  const std::vector<std::string> kept = {stem + "1-5", stem + "x-1", stem + std::to_string(dead) + "-1-2",
                                         stem + std::to_string(dead) + "-", ".other.json.tmp-1-1", "notes.txt"};
  // The kept names each miss one condition: pid 1 is always running, x is not a number, -1-2 has
  // one part too many, the name ending in a dash has no counter, and the last two do not begin
  // with the stem.
  for (const auto& name : stale) write_text(folder / name, "{\"token\":\"secret\"}");
  for (const auto& name : kept) write_text(folder / name, "x");
  fs::create_directory(folder / (stem + std::to_string(dead) + "-9"));  // not a file: left alone

  config::init(folder);
  EXPECT_EQ(config::token(), "tok-1");
  std::vector<std::string> expected = kept;
  expected.push_back("helper-config.json");
  expected.push_back(stem + std::to_string(dead) + "-9");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
}

TEST_F(ConfigTest, InitWithUnwritableFileKeepsNewTokenInMemory) {
  const fs::path folder = tmp.path() / "data";
  // The path can be neither read as a file nor replaced by one, so init treats this as a first run
  // and its write then fails.
  fs::create_directories(folder / "helper-config.json" / "inside");

  config::init(folder);
  EXPECT_TRUE(is_fresh_token(config::token()));
  EXPECT_TRUE(logged(FIRST_RUN));
  // Being the last line, the failure comes after the first-run message. The program still has a
  // usable token, but only until it ends.
  EXPECT_EQ(last_message(), "[config] write failed: Is a directory (os error 21)");
}

// ---------------------------------------------------------------- setters

TEST_F(ConfigTest, SettersWriteTheFileAndLog) {
  const fs::path folder = tmp.path() / "data";
  const fs::path file = folder / "helper-config.json";
  fs::create_directories(folder);
  // Holds an unknown key and no debug_log_until, so the first setter has to drop the one and add
  // the other.
  write_text(file, "{\"extra\":1,\"token\":\"tok-1\",\"lan_mode\":false}");
  config::init(folder);

  std::uint64_t until = config::set_debug_logging(60);
  EXPECT_EQ(read_text(file), config::to_pretty_json(HelperConfig{"tok-1", false, until}));  // extra key gone
  EXPECT_EQ(last_message(), "[config] request-body logging enabled");

  // The same value is written and logged again.
  fs::permissions(file, fs::perms(0644));
  // Replaces the file behind the program's back. The setter must write the full record from
  // memory; had it read the file again, the token would be gone.
  write_text(file, "{}");
  config::set_lan_mode(false);
  EXPECT_EQ(read_text(file), config::to_pretty_json(HelperConfig{"tok-1", false, until}));
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(last_message(), "[config] lan_mode set to false (applies on next restart)");

  config::set_lan_mode(true);
  EXPECT_TRUE(config::lan_mode());
  EXPECT_EQ(config::parse_config(read_text(file)), (HelperConfig{"tok-1", true, until}));
  EXPECT_EQ(last_message(), "[config] lan_mode set to true (applies on next restart)");

  // Zero minutes closes the window and returns 0, while lan_mode and the token stay as they were.
  EXPECT_EQ(config::set_debug_logging(0), 0u);
  EXPECT_EQ(config::parse_config(read_text(file)), (HelperConfig{"tok-1", true, 0}));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"helper-config.json"});
}

TEST_F(ConfigTest, SettersReportAFailedWriteAndKeepTheChangeInMemory) {
  const fs::path folder = tmp.path() / "data";
  const fs::path file = folder / "helper-config.json";
  // No file exists yet, so init creates the folder and the file. The test then swaps that file for
  // a folder.
  config::init(folder);
  std::string error;
  config::set_lan_mode(false, &error);
  // Success leaves the caller's string empty, so an empty string can be read as no error.
  EXPECT_EQ(error, "");

  fs::remove(file);
  fs::create_directories(file / "inside");  // the next write cannot take the file's place
  config::set_lan_mode(true, &error);
  EXPECT_EQ(error, "Is a directory (os error 21)");
  EXPECT_TRUE(config::lan_mode());
  EXPECT_TRUE(logged("[config] write failed: Is a directory (os error 21)"));
  // The write failure is logged first and the usual line of the setter still follows, since the
  // change does apply in memory.
  EXPECT_EQ(last_message(), "[config] lan_mode set to true (applies on next restart)");

  // Cleared so that the next check cannot pass on the text of the previous failure.
  error.clear();
  std::uint64_t until = config::set_debug_logging(5, &error);
  EXPECT_EQ(error, "Is a directory (os error 21)");
  EXPECT_EQ(config::snapshot().debug_log_until, until);
  EXPECT_EQ(last_message(), "[config] request-body logging enabled");
}

// Without init there is no path, so the setter skips the file but changes and logs the value as
// usual. The token stays empty, as only init generates one.
TEST_F(ConfigTest, SettersWithoutPathChangeMemoryOnly) {
  config::set_lan_mode(true);
  EXPECT_TRUE(config::lan_mode());
  EXPECT_EQ(config::token(), "");
  EXPECT_FALSE(config::config_path().has_value());
  EXPECT_EQ(last_message(), "[config] lan_mode set to true (applies on next restart)");
}

TEST_F(ConfigTest, DebugLoggingWindowLength) {
  struct Case {
    std::uint64_t minutes;
    std::uint64_t seconds;  // 0: closed
  };
  // Minutes count up to 120, so 121 and 500 both give 7200 seconds. U64_MAX times 60 does not fit
  // into 64 bits and must still come out as 7200.
  const Case cases[] = {{0, 0}, {1, 60}, {60, 3600}, {120, 7200}, {121, 7200}, {500, 7200}, {U64_MAX, 7200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    // The clock may move on during the call, so the result is checked against a reading before and
    // one after it instead of one exact value.
    std::uint64_t before = platform::unix_seconds();
    std::uint64_t until = config::set_debug_logging(c.minutes);
    std::uint64_t after = platform::unix_seconds();
    EXPECT_EQ(config::snapshot().debug_log_until, until);
    if (c.seconds == 0) {
      EXPECT_EQ(until, 0u);
      EXPECT_FALSE(config::debug_logging_active());
      EXPECT_EQ(last_message(), "[config] request-body logging disabled");
    } else {
      EXPECT_GE(until, before + c.seconds);
      EXPECT_LE(until, after + c.seconds);
      EXPECT_TRUE(config::debug_logging_active());
      EXPECT_EQ(last_message(), "[config] request-body logging enabled");
    }
  }
}

TEST_F(ConfigTest, DebugLoggingWindowEndsAtItsSecond) {
  const std::int64_t start = 1'700'000'000;
  set_wall_seconds(start);
  std::uint64_t until = config::set_debug_logging(2);
  // 2 minutes are 120 seconds, counted from the whole second; the half second added by
  // set_wall_seconds is cut off.
  ASSERT_EQ(until, static_cast<std::uint64_t>(start + 120));

  set_wall_seconds(start + 119);
  EXPECT_TRUE(config::debug_logging_active());
  set_wall_seconds(start + 120);
  // The end itself is outside the window: active during second start + 119, closed as soon as the
  // clock shows start + 120.
  EXPECT_FALSE(config::debug_logging_active());
  set_wall_seconds(start + 121);
  EXPECT_FALSE(config::debug_logging_active());

  // A clock before 1970 counts as 0: the window is counted from there.
  set_wall_seconds(-1'000'000);
  // 0 plus 60 seconds gives 60. The window counts as active because the clock still reads as 0,
  // which is below 60.
  EXPECT_EQ(config::set_debug_logging(1), 60u);
  EXPECT_TRUE(config::debug_logging_active());
}

// Two promises are tested at once: a reader never meets a half-written or missing file, and the
// last write to reach the disk is the newest record.
TEST_F(ConfigTest, ConcurrentChangesLeaveOneWholeNewestRecord) {
  const fs::path folder = tmp.path() / "data";
  const fs::path file = folder / "helper-config.json";
  config::init(folder);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Reads without pause while the writers run. An empty or partial file fails to parse and is
  // counted, so replacing the file must happen in one step.
  std::thread reader([&] {
    while (!done) {
      if (!config::parse_config(read_text(file))) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        // Neighbouring threads use different setters at the same i, so changes to both fields
        // overlap. The minutes run from 2 to 28 and never reach 0, which would close the window.
        if ((i + t) % 2 == 0)
          config::set_lan_mode(i % 3 == 0);
        else
          config::set_debug_logging(static_cast<std::uint64_t>(1 + (i + t) % 120));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after all writers have ended, so the reader covers every write.
  done = true;
  reader.join();

  EXPECT_EQ(torn, 0);
  // If memory were changed in one order and the file written in another, an older record could end
  // up on disk and differ here.
  EXPECT_EQ(config::parse_config(read_text(file)), config::snapshot());
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"helper-config.json"});
}

// ---------------------------------------------------------------- data folder

TEST(ResolveAppDataDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    // The empty string is a case of its own: the variable is set but counts as unset.
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::optional<fs::path> path;
  };
  // XDG_DATA_HOME is used only when it is an absolute path and does not need HOME then. Otherwise
  // the folder goes under .local/share in HOME, and without a usable HOME there is no path at all.
  const Case cases[] = {
      {"/xdg/data", "/home/u", fs::path("/xdg/data/app.quillamore.helper")},
      {"/xdg/data", nullptr, fs::path("/xdg/data/app.quillamore.helper")},
      {"relative/data", "/home/u", fs::path("/home/u/.local/share/app.quillamore.helper")},
      {"", "/home/u", fs::path("/home/u/.local/share/app.quillamore.helper")},
      {nullptr, "/home/u", fs::path("/home/u/.local/share/app.quillamore.helper")},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {"relative", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    // Each case sets or removes both variables, so nothing carries over from the case before it.
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto dir = config::resolve_app_data_dir();
    EXPECT_EQ(dir.path, c.path);
    // The error text is empty exactly when a path was found.
    EXPECT_EQ(dir.error, c.path ? "" : "no home directory found");
  }
}

}  // namespace
